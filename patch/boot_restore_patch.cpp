#include "boot_patch.h"
#include "internal_boot.h"
#include "updt/state.h"
#include "vlibc/log.h"
#include "vlibc/scoped.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <string>
#include <unistd.h>
#include <vector>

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

// Whether the boot partition has room for a copy of the backup name of dirFd beside the file it
// replaces: its blocks and those the file system needs to address them, with some to spare.
bool RoomForBackup(int dirFd, const char *name)
{
    struct stat st{};
    struct statvfs fs{};
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || statvfs(VEXA_BOOT_MOUNT, &fs) != 0 || fs.f_frsize == 0)
        return false;
    const unsigned long long needed = static_cast<unsigned long long>(st.st_blocks) * 512U;
    const unsigned long long spare = needed / 64 + 16ULL * fs.f_frsize;
    return static_cast<unsigned long long>(fs.f_bfree) * fs.f_frsize >= needed + spare;
}

// One attempt at putting the backup in place: copied beside the target under a temporary name,
// checked, synced, then renamed over it, so that a copy that fails or a power cut leaves the
// target whole (as installed or as restored) and never torn.
int CopyBack(int dirFd, const VEXABootRecordEntry &entry, const char *backup, const char *target,
             const char *temporary)
{
    // A temporary left by an interrupted restore, or anything else at that name, goes first:
    // the copy must never write through a link.
    if (unlink(temporary) != 0 && errno != ENOENT)
        return -1;
    char source[VEXA_BOOT_PATH_SIZE];
    int ret = -1;
    if (VEXABootFormat(source, sizeof source, "%s/%s", VEXA_BOOT_CHILD_DIR, entry.name.c_str())) {
        // The backup is read from the directory opened and checked by the caller.
        const char *const argv[] = {"/bin/cp", "-f", "--", source, temporary, nullptr};
        ret = VEXABootRun(argv, nullptr, -1, dirFd);
    }
    VEXABootContent copied;
    if (ret == 0 && (!VEXABootContentOf(AT_FDCWD, temporary, copied) || copied != entry.backedUp ||
                     !SyncPath(temporary, O_RDONLY) || rename(temporary, target) != 0 ||
                     !SyncPath(VEXA_BOOT_MOUNT, O_RDONLY | O_DIRECTORY)))
        ret = -1;
    if (ret != 0 && unlink(temporary) != 0 && errno != ENOENT)
        ERROR_AT("fail to remove [%s] (%m)", temporary);
    ERROR_AT("Copying file [%s] as [%s], result[%d]", backup, target, ret);
    return ret;
}

// Puts the recorded file back as it was before the update: its backup, or no file at all.
bool RestoreFile(int dirFd, const VEXABootRecordEntry &entry)
{
    const char *name = entry.name.c_str();
    char backup[VEXA_BOOT_PATH_SIZE];
    char target[VEXA_BOOT_PATH_SIZE];
    char temporary[VEXA_BOOT_PATH_SIZE];
    if (!VEXABootFormat(backup, sizeof backup, "%s/%s/%s", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR, name) ||
        !VEXABootFormat(target, sizeof target, "%s/%s", VEXA_BOOT_MOUNT, name) ||
        !VEXABootFormat(temporary, sizeof temporary, "%s/.%s.restore", VEXA_BOOT_MOUNT, name))
        return false;
    if (!entry.backedUp) {
        // The update brought the file: it goes again.
        struct stat st{};
        if (lstat(target, &st) != 0 && errno == ENOENT)
            return true;
        const int ret = unlink(target);
        ERROR_AT("Removing file [%s], result[%d]", target, ret);
        return ret == 0;
    }
    // A file the run never changed, or one already put back, is left alone: rewriting it would
    // only put it at risk of a failed copy or a power cut.
    VEXABootContent now;
    if (VEXABootContentOf(AT_FDCWD, target, now) && now == entry.backedUp) {
        ERROR_AT("[%s] reads back as its backup [%s], not rewritten", target, backup);
        return true;
    }
    // A backup that changed since it was taken puts nothing back: the partition's file, whatever
    // it holds, is kept rather than traded for it.
    VEXABootContent saved;
    if (!VEXABootContentOf(dirFd, name, saved) || saved != entry.backedUp) {
        ERROR_AT("the backup [%s] does not read as it was taken, [%s] left as it is", backup, target);
        return false;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) {
            ERROR_AT("Try to restore [%s] again, [%d/%d]...", target, attempt, kAttempts);
            // Without room for the backup beside the file it replaces, that file (which differs
            // from the backup, the install wrote it) goes first; the record still names its backup.
            if (!RoomForBackup(dirFd, name) && unlink(target) != 0 && errno != ENOENT)
                ERROR_AT("fail to remove [%s] (%m)", target);
        }
        if (CopyBack(dirFd, entry, backup, target, temporary) == 0)
            return true;
    }
    return false;
}

} // namespace

// Puts back exactly the files the backup recorded (for the updated rows, each row's `file`,
// which is the ramdisk row's "rd.bin", never its "rd.gz"; an interrupted update's files, which
// this run kept; the partition's checksum list last): each from its backup, or removed where the
// partition had no such file.
int VEXABootRestorePatch(UPDT_PATCH_INFO *rows, int count)
{
    if (count > 0 && rows == nullptr)
        return -1;
    // Without the backup's record (the volume gone, a group update, a backup that failed)
    // nothing tells what the update changed: every file is left as it is, none removed.
    const vlibc::UniqueFd dir(VEXABootBackupDirOpen());
    if (dir.get() < 0) {
        ERROR_AT("no backup to restore from in %s/%s, [%s] left as it is", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR,
                 VEXA_BOOT_MOUNT);
        return -1;
    }
    // The restore changes the partition: a run cut off in it must find the record kept as the
    // marker.
    VEXABootRecord record;
    int read = VEXABootMarkerRead(dir.get(), record);
    if (read == 0 && VEXABootMarkerReinstate(dir.get()) == 1)
        read = VEXABootMarkerRead(dir.get(), record);
    if (read != 1) {
        ERROR_AT("no record of the files backed up in %s/%s, [%s] left as it is", gszUpgradeVolume,
                 VEXA_BOOT_BACKUP_DIR, VEXA_BOOT_MOUNT);
        return -1;
    }

    int result = 0;
    std::vector<bool> done(record.size(), false);
    const auto restore = [&](const char *part, const char *name) {
        ERROR_AT("Restoring [%s]", part);
        VEXABootRecordEntry *entry = VEXABootRecordFind(record, name);
        if (entry == nullptr) {
            // Not written by the update the backup was taken for.
            ERROR_AT("no backup of [%s] recorded, [%s/%s] left as it is", name, VEXA_BOOT_MOUNT, name);
            return;
        }
        done[static_cast<std::size_t>(entry - record.data())] = true;
        if (!RestoreFile(dir.get(), *entry)) {
            ERROR_AT("Restore [%s] fail, remove it from vexaboot", part);
            result = -1;
        }
    };
    for (int i = 0; i < count; ++i) {
        const UPDT_PATCH_INFO &row = rows[i];
        if (row.part == nullptr)
            continue;
        const char *name = row.file != nullptr ? row.file : row.part;
        if (row.fneedupdate != 1 && VEXABootRecordFind(record, name) == nullptr) {
            ERROR_AT("Skip restoring [%s]", row.part);
            continue;
        }
        restore(row.part, name);
    }
    // Files of the interrupted update that none of this run's rows names, then the list.
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (!done[i] && record[i].name != VEXA_BOOT_CKSUM_LIST)
            restore(record[i].name.c_str(), record[i].name.c_str());
    }
    if (VEXABootRecordFind(record, VEXA_BOOT_CKSUM_LIST) != nullptr)
        restore(VEXA_BOOT_CKSUM_LIST, VEXA_BOOT_CKSUM_LIST);
    // The partition holds the set it held before the update again.
    if (result == 0)
        VEXABootMarkerClear(dir.get());
    return result;
}
