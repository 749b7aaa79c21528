/*
 * Locks or unlocks a whole MTD partition, taking its extent from the geometry MtdRequestStart
 * reads.
 */
#include "internal_mtd.h"
#include "vexa/mtd.h"
#include "vlibc/log.h"

#include <sys/ioctl.h>
#include <syslog.h>

#include <cerrno>

int VEXAMTDILock(const char *szDevice, int lock)
{
    if (szDevice == nullptr) {
        ERROR_OP_LINE("parameter error");
        return -1;
    }

    vexa_internal::MtdDevice device(szDevice, O_RDWR);
    mtd_info_user info{};
    if (!vexa_internal::MtdRequestStart(device, szDevice, &info, __func__, __LINE__)) {
        return -1;
    }
    erase_info_user range{0, info.size};
    // Only lock value 1 locks; 0, 2 or -1 all unlock the range from 0 to info.size.
    if (ioctl(device.Fd(), lock == 1 ? MEMLOCK : MEMUNLOCK, &range) < 0) {
        int error = errno;
        syslog(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", szDevice, error);
        return -1;
    }
    return 0;
}
