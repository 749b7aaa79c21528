/*
 * Sends a new flash offset and size for a partition to the appliance MTD driver through its
 * placement request.
 */
#include "internal_mtd.h"
#include "vexa/mtd.h"
#include "vlibc/log.h"

#include <sys/ioctl.h>
#include <syslog.h>

#include <cerrno>

int VEXAMTDModifyPartitionSize(const char *szDevice, uint32_t offset, uint32_t size)
{
    if (szDevice == nullptr) {
        ERROR_OP_LINE("parameter error");
        return -1;
    }

    vexa_internal::MtdDevice device(szDevice, O_RDWR);
    if (!vexa_internal::MtdRequestStart(device, szDevice, nullptr, __func__, __LINE__)) {
        return -1;
    }
    // Offset and size go to the driver as given, with no check against the device's current
    // geometry here.
    VEXA_MTD_PLACEMENT placement{offset, size};
    if (ioctl(device.Fd(), VEXA_MTD_SET_PLACEMENT, &placement) < 0) {
        int error = errno;
        syslog(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szDevice, error);
        return -1;
    }
    return 0;
}
