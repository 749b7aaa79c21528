/*
 * Copies an MTD device's geometry into a caller's buffer, opening the device read-only.
 */
#include "internal_mtd.h"
#include "vexa/mtd.h"
#include "vlibc/log.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>

int VEXAMTDGetDeviceInfo(const char *szDevice, void *pBuffer, unsigned int length)
{
    if (szDevice == nullptr || pBuffer == nullptr || length < sizeof(mtd_info_user)) {
        ERROR_OP_LINE("parameter error");
        return -1;
    }
    // The whole buffer is zeroed first, so any bytes past the mtd_info_user read as zero, as does
    // a buffer left by a failed open or query.
    std::memset(pBuffer, 0, length);

    vexa_internal::MtdDevice device(szDevice, O_RDONLY);
    if (!device.Ok()) {
        ERROR_OP_LINE("fail to open mtd device, errno = %d", device.OpenErrno());
        return -1;
    }
    if (ioctl(device.Fd(), MEMGETINFO, pBuffer) < 0) {
        int error = errno;
        ERROR_OP_LINE("fail to get mtd size, errno = %d", error);
        return -1;
    }
    return 0;
}
