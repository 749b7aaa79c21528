#include "boot_patch.h"
#include "internal_boot.h"
#include "updt/state.h"
#include "vexa/fs.h"
#include "vlibc/log.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Copies the file `name` of the boot partition into the backup directory. A backup left by an
// earlier run is removed first, so that it never stands in for this run's file; a file the
// partition does not hold needs no backup. False, with the command for the log, when the copy
// fails.
bool BackUpFile(const char *dir, const char *name, char *command, std::size_t commandSize)
{
    char source[VEXA_BOOT_PATH_SIZE];
    char target[VEXA_BOOT_PATH_SIZE];
    if (!VEXABootFormat(source, sizeof source, "%s/%s", VEXA_BOOT_MOUNT, name) ||
        !VEXABootFormat(target, sizeof target, "%s/%s", dir, name) ||
        !VEXABootFormat(command, commandSize, "cp -f %s %s", source, target)) {
        VEXABootFormat(command, commandSize, "cp -f %s/%s", VEXA_BOOT_MOUNT, name);
        return false;
    }
    if (unlink(target) != 0 && errno != ENOENT) {
        ERROR_AT("fail to remove old backup %s (%m)", target);
        return false;
    }
    struct stat st{};
    if (lstat(source, &st) != 0 && errno == ENOENT) {
        // Nothing installed under this name: nothing can be lost by replacing it.
        ERROR_AT("[%s] not in [%s], no backup needed", name, VEXA_BOOT_MOUNT);
        return true;
    }
    const char *const argv[] = {"/bin/cp", "-f", "--", source, target, nullptr};
    if (VEXABootRun(argv) == 0)
        return true;
    if (unlink(target) != 0 && errno != ENOENT)
        ERROR_AT("fail to remove partial backup %s (%m)", target);
    return false;
}

} // namespace

// Backs up every file of the boot partition that the install may write: each updated row under
// `part`, and under `file` where the install writes another name ("rd.bin" of the ramdisk row),
// then the partition's checksum list, which the install rebuilds.
int VEXABootBackupPatch(UPDT_PATCH_INFO *rows, int count)
{
    if (count > 0 && rows == nullptr)
        return -1;
    // An earlier run was cut off while the partition did not hold a complete set: its backup is
    // the only good copy, and backing up the partition as it is now would replace it.
    if (VEXABootMarkerPresent()) {
        ERROR_AT("an earlier update of [%s] was interrupted, its backup in %s/%s is kept", VEXA_BOOT_MOUNT,
                 gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR);
        return 0;
    }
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
        ERROR_AT("fail to create %s.", VEXA_BOOT_BACKUP_DIR);
        return -1;
    }

    for (int i = 0; i <= count; ++i) {
        const char *names[2] = {};
        if (i == count) {
            names[0] = VEXA_BOOT_CKSUM_LIST;
        } else {
            const UPDT_PATCH_INFO &row = rows[i];
            if (row.fneedupdate != 1 || row.part == nullptr)
                continue;
            VEXABootRowNames(row, names);
        }
        for (const char *name : names) {
            char command[VEXA_BOOT_PATH_SIZE];
            if (name == nullptr || BackUpFile(dir, name, command, sizeof command))
                continue;
            // The install would overwrite a file of which no copy exists, and a restore would
            // take the missing backup for a file new to the partition: stop before anything is
            // touched.
            ERROR_AT("fail to backup images. %s", command);
            return -1;
        }
    }
    // Before the first change to the partition.
    return VEXABootMarkerSet() ? 0 : -1;
}
