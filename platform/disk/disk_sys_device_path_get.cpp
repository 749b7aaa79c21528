// The block device that holds the installed system.

#include <cstdio>

#include "vexa/disk.h"
#include "vlibc/conf.h"
#include "vlibc/log.h"

int VEXADiskSysDevicePathGet(char *szDevPath, int size)
{
    const bool raid = VLIBCConfSupportRaid() != 0;
    if (szDevPath == nullptr || size <= 0) {
        ERROR_AT("out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    // Callers pass 32 bytes; a shorter buffer gets the path cut, as documented.
    snprintf(szDevPath, static_cast<size_t>(size), "%s", raid ? "/dev/md0" : "/dev/sda1");
    return 0;
}
