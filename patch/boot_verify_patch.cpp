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
        // step's backup need no longer be kept. A marker that stays would have a later run
        // take the partition for this update's, cut off, and keep a backup one release old:
        // the update does not count as verified then, and its restore puts the old set back.
        if (std::strcmp(szDirectory, VEXA_BOOT_MOUNT) == 0) {
            const vlibc::UniqueFd dir(VEXABootBackupDirOpen());
            if (dir.get() >= 0 && !VEXABootMarkerClear(dir.get())) {
                ERROR_OP_LINE("the backup's marker stays, [%s] not taken as verified", szDirectory);
                return -1;
            }
        }
        return 0;
    }
    ERROR_OP_LINE("fail to copy checksum file.");
    return -1;
}
