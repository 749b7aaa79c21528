#include "boot_patch.h"

#include "internal_boot.h"
#include "vlibc/cksum.h"
#include "vlibc/log.h"

#include <cstring>

int VEXABootVerifyPatch(const char *szDirectory)
{
    if (VLIBCCksumListVerify(szDirectory) == 0) {
        // A boot partition that matches its list holds a complete set again: the record of an
        // update that may leave it incomplete goes. One that stays would have the next run put an
        // older set back: the update does not count as verified then, and its restore puts the
        // old set back.
        if (std::strcmp(szDirectory, VEXA_BOOT_MOUNT) == 0 &&
            !UPDTRecordDrop(UNIT_LOG_OP, VEXA_BOOT_RECORD_NAME, nullptr)) {
            ERROR_OP_LINE("the record of the backup stays, [%s] not taken as verified", szDirectory);
            return -1;
        }
        return 0;
    }
    ERROR_OP_LINE("fail to copy checksum file.");
    return -1;
}
