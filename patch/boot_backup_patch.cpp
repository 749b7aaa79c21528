#include "boot_patch.h"
#include "internal_boot.h"
#include "updt/state.h"
#include "vexa/fs.h"

#include <cerrno>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

int VEXABootBackupPatch(UPDT_PATCH_INFO *rows, int count)
{
    if (count > 0 && rows == nullptr)
        return -1;
    char dir[VEXA_BOOT_PATH_SIZE];
    int status = -1;
    // The backups never go through a link planted at the directory's name.
    if (VEXABootFormat(dir, sizeof dir, "%s/%s", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR)) {
        const char *const argv[] = {"/bin/mkdir", "-p", dir, nullptr};
        status = VEXABootRun(argv);
        if ((status == 0 || status == 17) && VEXAFSMountPointIsReal(dir) != 1)
            status = -1;
    }
    if (status != 0 && status != 17) {
        syslog(LOG_ERR, "%s:%d fail to create %s.", __FILE_NAME__, __LINE__, VEXA_BOOT_BACKUP_DIR);
        return -1;
    }

    for (int i = 0; i < count; ++i) {
        const UPDT_PATCH_INFO &row = rows[i];
        if (row.fneedupdate != 1 || row.part == nullptr)
            continue;
        char source[VEXA_BOOT_PATH_SIZE];
        char target[VEXA_BOOT_PATH_SIZE];
        char command[VEXA_BOOT_PATH_SIZE];
        bool copied = false;
        if (VEXABootFormat(source, sizeof source, "%s/%s", VEXA_BOOT_MOUNT, row.part) &&
            VEXABootFormat(target, sizeof target, "%s/%s", dir, row.part) &&
            VEXABootFormat(command, sizeof command, "cp -f %s %s", source, target)) {
            // A backup left by an earlier run must never stand in for this run's image.
            if (unlink(target) != 0 && errno != ENOENT) {
                syslog(LOG_ERR, "%s:%d fail to remove old backup %s (%m)", __FILE_NAME__, __LINE__, target);
            } else {
                struct stat st{};
                if (lstat(source, &st) != 0 && errno == ENOENT) {
                    // Nothing installed under this name: nothing can be lost by replacing it.
                    syslog(LOG_ERR, "%s:%d [%s] not in [%s], no backup needed", __FILE_NAME__, __LINE__, row.part,
                           VEXA_BOOT_MOUNT);
                    continue;
                }
                const char *const argv[] = {"/bin/cp", "-f", "--", source, target, nullptr};
                copied = VEXABootRun(argv) == 0;
                if (!copied && unlink(target) != 0 && errno != ENOENT)
                    syslog(LOG_ERR, "%s:%d fail to remove partial backup %s (%m)", __FILE_NAME__, __LINE__, target);
            }
        } else {
            VEXABootFormat(command, sizeof command, "cp -f %s/%s", VEXA_BOOT_MOUNT, row.part);
        }
        if (copied)
            continue;
        // The install would overwrite an image of which no copy exists, and a restore would take
        // the missing backup for an image new to the partition: stop before anything is touched.
        syslog(LOG_ERR, "%s:%d fail to backup images. %s", __FILE_NAME__, __LINE__, command);
        return -1;
    }
    return 0;
}
