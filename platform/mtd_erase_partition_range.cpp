/*
 * Erases part of an MTD partition after checking the byte range against the geometry that
 * MtdRequestStart reads.
 */
#include "internal_mtd.h"
#include "vexa/mtd.h"
#include "vlibc/log.h"

#include <sys/ioctl.h>
#include <syslog.h>

#include <cerrno>

int VEXAMTDErasePartitionRange(const char *szDevice, uint32_t start, uint32_t length)
{
    // A zero length is refused before the device is opened.
    if (szDevice == nullptr || length == 0) {
        ERROR_OP_LINE("parameter error");
        return -1;
    }

    vexa_internal::MtdDevice device(szDevice, O_RDWR);
    mtd_info_user info{};
    if (!vexa_internal::MtdRequestStart(device, szDevice, &info, __func__, __LINE__)) {
        return -1;
    }
    // The end is computed in 64 bits: a start near 4 GB plus a length must not wrap into range.
    const uint64_t end = uint64_t{start} + length;
    // The range must start inside the partition and end at or before its size: on a 65536-byte
    // partition, start 61440 with length 4096 passes (end 65536), while length 8192 fails (end
    // 69632).
    if (length > info.size || start >= info.size || end > info.size) {
        ERROR_OP_LINE("parameter error");
        return -1;
    }
    erase_info_user range{start, length};
    if (ioctl(device.Fd(), MEMERASE, &range) < 0) {
        int error = errno;
        syslog(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szDevice, error);
        return -1;
    }
    return 0;
}
