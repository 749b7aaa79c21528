#include "boot_patch.h"
#include "internal_boot.h"
#include "vlibc/log.h"

#include <string_view>
#include <unistd.h>

// An update cut off while the boot partition was not a complete set (inside its install or its
// restore) is finished from its backup: every file it recorded that does not read as before it
// is put back. A file without a backup (its volume removed) may be left only to this run's
// install, which writes it anew and whose verification then proves the set whole.
int VEXABootFinishRestore(const UPDT_PATCH_INFO *rows, int count, int smallUpdate)
{
    if (count > 0 && rows == nullptr)
        return -1;
    UPDT_RECORD record;
    const int found = UPDTRecordRead(__func__, VEXA_BOOT_RECORD_NAME, record);
    if (found == 0)
        return 0;
    if (found < 0 || record.legacy) {
        ERROR_AT("an interrupted update of [%s] left a record that cannot be read: nothing written", VEXA_BOOT_MOUNT);
        return -1;
    }
    ERROR_AT("an earlier update of [%s] was interrupted while it was not a complete set: finishing it from %s",
             VEXA_BOOT_MOUNT, record.dir.c_str());
    // The install writes each row's image found in the patch (or removes it), and the list
    // unless it is a small update.
    const auto rewritten = [&](std::string_view name) {
        if (name == VEXA_BOOT_CKSUM_LIST)
            return count > 0 && smallUpdate == 0;
        for (int i = 0; i < count; ++i) {
            if (rows[i].file != nullptr && name == rows[i].file &&
                (VEXABootRowIsRemoval(rows[i].file) || access(rows[i].file, F_OK) == 0))
                return true;
        }
        return false;
    };
    const int restored = VEXABootRestoreFromRecord(record, {}, rewritten);
    if (restored < 0) {
        ERROR_AT("the interrupted update of [%s] could not be finished, its backup in %s and its record are kept",
                 VEXA_BOOT_MOUNT, record.dir.c_str());
        return -1;
    }
    ERROR_AT("the interrupted update of [%s] is finished: it holds the set backed up in %s%s", VEXA_BOOT_MOUNT,
             record.dir.c_str(), restored == 1 ? ", but for the files this run writes anew" : "");
    return 0;
}
