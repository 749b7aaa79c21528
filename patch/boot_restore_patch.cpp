#include "boot_patch.h"
#include "internal_boot.h"
#include "updt/state.h"

#include <syslog.h>
#include <unistd.h>

// Puts the backed-up images of the updated rows back into the boot partition. The backup
// copies every updated image that was installed, or fails before the install, so an updated row
// without a backup names an image the partition did not hold before the run: it is removed.
int VEXABootRestorePatch(UPDT_PATCH_INFO *rows, int count)
{
    if (count > 0 && rows == nullptr)
        return -1;
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const UPDT_PATCH_INFO &row = rows[i];
        if (row.part == nullptr)
            continue;
        if (row.fneedupdate != 1) {
            syslog(LOG_ERR, "%s:%d Skip restoring [%s]", __FILE_NAME__, __LINE__, row.part);
            continue;
        }
        syslog(LOG_ERR, "%s:%d Restoring [%s]", __FILE_NAME__, __LINE__, row.part);
        char backup[VEXA_BOOT_PATH_SIZE];
        char target[VEXA_BOOT_PATH_SIZE];
        int ret = -1;
        if (VEXABootFormat(backup, sizeof backup, "%s/%s/%s", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR, row.part) &&
            VEXABootFormat(target, sizeof target, "%s/%s", VEXA_BOOT_MOUNT, row.part)) {
            if (access(backup, F_OK) == 0) {
                const char *const argv[] = {"/bin/cp", "-f", "--", backup, target, nullptr};
                ret = VEXABootRun(argv);
                syslog(LOG_ERR, "%s:%d Copying file [%s] as [%s], result[%d]", __FILE_NAME__, __LINE__, backup,
                       target, ret);
            } else {
                ret = unlink(target);
                syslog(LOG_ERR, "%s:%d Removing file [%s], result[%d]", __FILE_NAME__, __LINE__, target, ret);
            }
        }
        if (ret != 0) {
            syslog(LOG_ERR, "%s:%d Restore [%s] fail, remove it from vexaboot", __FILE_NAME__, __LINE__, row.part);
            result = -1;
        }
    }
    return result;
}
