#include "boot_patch.h"
#include "internal_boot.h"
#include "updt/state.h"

#include <cerrno>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// Puts the backup of `name` back into the boot partition, or removes the partition's file when
// there is no backup. With missingIsKept, a file that is neither backed up nor in the partition
// is as it was before the run; otherwise its removal fails as for any other file.
bool RestoreFile(const char *name, bool missingIsKept)
{
    char backup[VEXA_BOOT_PATH_SIZE];
    char target[VEXA_BOOT_PATH_SIZE];
    if (!VEXABootFormat(backup, sizeof backup, "%s/%s/%s", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR, name) ||
        !VEXABootFormat(target, sizeof target, "%s/%s", VEXA_BOOT_MOUNT, name))
        return false;
    if (access(backup, F_OK) == 0) {
        const char *const argv[] = {"/bin/cp", "-f", "--", backup, target, nullptr};
        const int ret = VEXABootRun(argv);
        syslog(LOG_ERR, "%s:%d Copying file [%s] as [%s], result[%d]", __FILE_NAME__, __LINE__, backup, target, ret);
        return ret == 0;
    }
    struct stat st{};
    if (missingIsKept && lstat(target, &st) != 0 && errno == ENOENT)
        return true;
    const int ret = unlink(target);
    syslog(LOG_ERR, "%s:%d Removing file [%s], result[%d]", __FILE_NAME__, __LINE__, target, ret);
    return ret == 0;
}

} // namespace

// Puts the backed-up files of the updated rows back into the boot partition, and then its
// checksum list. The backup copies every file the install writes, or fails before the install,
// so a file without a backup is one the partition did not hold before the run: it is removed.
int VEXABootRestorePatch(UPDT_PATCH_INFO *rows, int count)
{
    if (count > 0 && rows == nullptr)
        return -1;
    int result = 0;
    for (int i = 0; i <= count; ++i) {
        const char *names[2] = {};
        if (i == count) {
            names[0] = VEXA_BOOT_CKSUM_LIST;
        } else {
            const UPDT_PATCH_INFO &row = rows[i];
            if (row.part == nullptr)
                continue;
            if (row.fneedupdate != 1) {
                syslog(LOG_ERR, "%s:%d Skip restoring [%s]", __FILE_NAME__, __LINE__, row.part);
                continue;
            }
            VEXABootRowNames(row, names);
        }
        for (int n = 0; n < 2; ++n) {
            if (names[n] == nullptr)
                continue;
            syslog(LOG_ERR, "%s:%d Restoring [%s]", __FILE_NAME__, __LINE__, names[n]);
            // Only the row's own name keeps the plain removal of a missing file as a failure.
            if (!RestoreFile(names[n], i == count || n == 1)) {
                syslog(LOG_ERR, "%s:%d Restore [%s] fail, remove it from vexaboot", __FILE_NAME__, __LINE__,
                       names[n]);
                result = -1;
            }
        }
    }
    return result;
}
