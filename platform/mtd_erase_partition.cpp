#include "internal_mtd.h"
#include "vexa/mtd.h"

#include <sys/ioctl.h>
#include <syslog.h>

#include <cerrno>

// Erases a whole MTD partition: it opens the device read-write, reads its geometry with
// MEMGETINFO, then issues one MEMERASE from offset 0 over info.size bytes; each failure is logged
// and returns -1.
int VEXAMTDErasePartition(const char *szDevice)
{
    if (szDevice == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }

    vexa_internal::MtdDevice device(szDevice, O_RDWR);
    if (!device.Ok()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", __func__, __LINE__, szDevice,
               device.OpenErrno());
        return -1;
    }
    mtd_info_user info{};
    if (ioctl(device.Fd(), MEMGETINFO, &info) < 0) {
        // Taken before syslog can change errno.
        int error = errno;
        syslog(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", __func__, __LINE__, szDevice,
               error);
        return -1;
    }
    // Start 0 and the geometry's size cover the partition; a 131072-byte partition gives the range
    // {0, 131072}.
    erase_info_user range{0, info.size};
    if (ioctl(device.Fd(), MEMERASE, &range) < 0) {
        int error = errno;
        syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szDevice, error);
        return -1;
    }
    return 0;
}
