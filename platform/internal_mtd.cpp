/*
 * Shared opening step of the MTD write requests: it reports a failed open and, when asked, reads
 * the partition geometry that callers use to bound their erase or lock range.
 */
#include "internal_mtd.h"

#include <sys/ioctl.h>
#include <syslog.h>

#include <cerrno>

namespace vexa_internal {

bool MtdRequestStart(const MtdDevice &device, const char *szDevice, mtd_info_user *pInfo, const char *szFunc,
                     int line)
{
    if (!device.Ok()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", szFunc, line, szDevice,
               device.OpenErrno());
        return false;
    }
    if (pInfo != nullptr && ioctl(device.Fd(), MEMGETINFO, pInfo) < 0) {
        // Copied before syslog runs, because the logging call may change errno.
        int error = errno;
        syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", szFunc, line, szDevice, error);
        return false;
    }
    return true;
}

}  // namespace vexa_internal
