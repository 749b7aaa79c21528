#include "boot_patch.h"

#include "internal_boot.h"
#include "vlibc/cksum.h"

#include <cstring>

#include <syslog.h>

int VEXABootVerifyPatch(const char *szDirectory)
{
    if (VLIBCCksumListVerify(szDirectory) == 0) {
        // A boot partition that matches its list holds a complete set again: an interrupted
        // step's backup need no longer be kept.
        if (std::strcmp(szDirectory, VEXA_BOOT_MOUNT) == 0)
            VEXABootMarkerClear();
        return 0;
    }
    syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", __func__, __LINE__);
    return -1;
}
