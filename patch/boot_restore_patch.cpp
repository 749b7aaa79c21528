#include "boot_patch.h"
#include "internal_boot.h"
#include "updt/state.h"
#include "vlibc/log.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kAttempts = 3;   // as many as the flash rollback gives a partition

bool SyncPath(const char *path, int flags)
{
    const int fd = open(path, flags | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool synced = fsync(fd) == 0;
    close(fd);
    return synced;
}

// One attempt at putting the backup in place: copied beside the target under a temporary name,
// synced, then renamed over it, so that a copy that fails or a power cut leaves the target
// whole (as installed or as restored) and never torn.
int CopyBack(const char *backup, const char *target, const char *temporary)
{
    // A temporary left by an interrupted restore, or anything else at that name, goes first:
    // the copy must never write through a link.
    if (unlink(temporary) != 0 && errno != ENOENT)
        return -1;
    const char *const argv[] = {"/bin/cp", "-f", "--", backup, temporary, nullptr};
    int ret = VEXABootRun(argv);
    if (ret == 0 && (!SyncPath(temporary, O_RDONLY) || rename(temporary, target) != 0 ||
                     !SyncPath(VEXA_BOOT_MOUNT, O_RDONLY | O_DIRECTORY)))
        ret = -1;
    if (ret != 0 && unlink(temporary) != 0 && errno != ENOENT)
        ERROR_AT("fail to remove [%s] (%m)", temporary);
    ERROR_AT("Copying file [%s] as [%s], result[%d]", backup, target, ret);
    return ret;
}

// Whether the target is a regular file with the backup's bytes.
bool SameAsBackup(const char *backup, const char *target)
{
    const int a = open(backup, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const int b = open(target, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    struct stat sa{}, sb{};
    bool same = a >= 0 && b >= 0 && fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISREG(sa.st_mode) &&
                S_ISREG(sb.st_mode) && sa.st_size == sb.st_size;
    char x[65536], y[sizeof x];
    while (same) {
        const ssize_t n = read(a, x, sizeof x);
        if (n == 0)
            break;
        same = n > 0 && read(b, y, static_cast<size_t>(n)) == n && std::memcmp(x, y, static_cast<size_t>(n)) == 0;
    }
    if (a >= 0)
        close(a);
    if (b >= 0)
        close(b);
    return same;
}

// Puts the backup of `name` back into the boot partition, or removes the partition's file when
// there is no backup. With missingIsKept, a file that is neither backed up nor in the partition
// is as it was before the run; otherwise its removal fails as for any other file.
bool RestoreFile(const char *name, bool missingIsKept)
{
    char backup[VEXA_BOOT_PATH_SIZE];
    char target[VEXA_BOOT_PATH_SIZE];
    char temporary[VEXA_BOOT_PATH_SIZE];
    if (!VEXABootFormat(backup, sizeof backup, "%s/%s/%s", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR, name) ||
        !VEXABootFormat(target, sizeof target, "%s/%s", VEXA_BOOT_MOUNT, name) ||
        !VEXABootFormat(temporary, sizeof temporary, "%s/.%s.restore", VEXA_BOOT_MOUNT, name))
        return false;
    if (access(backup, F_OK) == 0) {
        // A file the run never changed, or one already put back, is left alone: rewriting it
        // would only put it at risk of a failed copy or a power cut.
        if (SameAsBackup(backup, target)) {
            ERROR_AT("[%s] reads back as its backup [%s], not rewritten", target, backup);
            return true;
        }
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            if (attempt > 0) {
                ERROR_AT("Try to restore [%s] again, [%d/%d]...", target, attempt, kAttempts);
                // The copy may have failed for want of room beside the file it replaces, which
                // differs from the backup (the install wrote it) and which the backup replaces.
                if (unlink(target) != 0 && errno != ENOENT)
                    ERROR_AT("fail to remove [%s] (%m)", target);
            }
            if (CopyBack(backup, target, temporary) == 0)
                return true;
        }
        return false;
    }
    struct stat st{};
    if (missingIsKept && lstat(target, &st) != 0 && errno == ENOENT)
        return true;
    const int ret = unlink(target);
    ERROR_AT("Removing file [%s], result[%d]", target, ret);
    return ret == 0;
}

} // namespace

// Puts back the files the install writes for the updated rows (each row's `file`, which is the
// ramdisk row's "rd.bin", never its "rd.gz"), and then the partition's checksum list. The backup
// copies every such file, or fails before the install, so a file without a backup is one the
// partition did not hold before the run: it is removed.
int VEXABootRestorePatch(UPDT_PATCH_INFO *rows, int count)
{
    if (count > 0 && rows == nullptr)
        return -1;
    // The restore changes the partition: a run cut off in it must find the backup kept.
    if (!VEXABootMarkerPresent())
        VEXABootMarkerSet();
    int result = 0;
    for (int i = 0; i <= count; ++i) {
        const char *part = VEXA_BOOT_CKSUM_LIST;
        const char *name = VEXA_BOOT_CKSUM_LIST;
        if (i < count) {
            const UPDT_PATCH_INFO &row = rows[i];
            if (row.part == nullptr)
                continue;
            if (row.fneedupdate != 1) {
                ERROR_AT("Skip restoring [%s]", row.part);
                continue;
            }
            part = row.part;
            name = row.file != nullptr ? row.file : row.part;
        }
        ERROR_AT("Restoring [%s]", part);
        // Only the row's own name keeps the plain removal of a missing file as a failure.
        if (!RestoreFile(name, i == count || std::strcmp(name, part) != 0)) {
            ERROR_AT("Restore [%s] fail, remove it from vexaboot", part);
            result = -1;
        }
    }
    // The partition holds the set it held before the run again.
    if (result == 0)
        VEXABootMarkerClear();
    return result;
}
