/*
 * Hands a FIS-directory record to the appliance MTD driver's own rewrite request on a device
 * opened read-write.
 */
#include "internal_mtd.h"
#include "vexa/mtd.h"
#include "vlibc/log.h"

#include <sys/ioctl.h>

#include <cerrno>

int VEXAMTDModifyFISEntry(const char *szDevice, const VEXA_MTD_FIS_ENTRY *pEntry)
{
    if (szDevice == nullptr || pEntry == nullptr) {
        ERROR_OP_LINE("parameter error");
        return -1;
    }

    vexa_internal::MtdDevice device(szDevice, O_RDWR);
    // No geometry is needed, so pInfo is null and only a failed open stops the request here.
    if (!vexa_internal::MtdRequestStart(device, szDevice, nullptr, __func__, __LINE__)) {
        return -1;
    }
    // The driver only reads the record.
    if (ioctl(device.Fd(), VEXA_MTD_SET_FIS_ENTRY, const_cast<VEXA_MTD_FIS_ENTRY *>(pEntry)) < 0) {
        int error = errno;
        ERROR_OP("Failed to set the mtd info of %s by ioctl, errno = %d\n", szDevice, error);
        return -1;
    }
    return 0;
}
