#include "boot_patch.h"

#include "internal_boot.h"
#include "vlibc/cksum.h"
#include "vlibc/log.h"
#include "vlibc/scoped.h"

#include <cstring>


int VEXABootVerifyPatch(const char *szDirectory)
{
    if (VLIBCCksumListVerify(szDirectory) == 0) {
        // A boot partition that matches its list holds a complete set again: an interrupted
        // step's backup need no longer be kept.
        if (std::strcmp(szDirectory, VEXA_BOOT_MOUNT) == 0) {
            const vlibc::UniqueFd dir(VEXABootBackupDirOpen());
            if (dir.get() >= 0)
                VEXABootMarkerClear(dir.get());
        }
        return 0;
    }
    ERROR_OP_LINE("fail to copy checksum file.");
    return -1;
}
