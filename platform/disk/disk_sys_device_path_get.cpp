// The block device that holds the installed system.
#include <syslog.h>

#include <cstdio>

#include "vexa/disk.h"
#include "vlibc/conf.h"

int VEXADiskSysDevicePathGet(char *szDevPath, int size)
{
    const bool raid = VLIBCConfSupportRaid() != 0;
    if (szDevPath == nullptr || size <= 0) {
        syslog(LOG_ERR, "%s:%d out put szDevPath can not be NULL and path length can't be zero", __FILE_NAME__,
               __LINE__);
        return -1;
    }
    // Callers pass 32 bytes; a shorter buffer gets the path cut, as documented.
    snprintf(szDevPath, static_cast<size_t>(size), "%s", raid ? "/dev/md0" : "/dev/sda1");
    return 0;
}
