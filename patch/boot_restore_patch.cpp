#include "boot_patch.h"
#include "internal_boot.h"
#include "updt/state.h"
#include "vlibc/log.h"
#include "vlibc/scoped.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kAttempts = 3;   // as many as the flash rollback gives a partition
// The name the run services' log lines of the restore carry, for the run's own and the finishing.
constexpr char kCaller[] = "VEXABootRestorePatch";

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
int CopyBack(int dirFd, const UPDT_RECORD_ITEM &item, const char *backup, const char *target, const char *temporary)
{
    // A temporary left by an interrupted restore, or anything else at that name, goes first:
    // the copy must never write through a link.
    if (unlink(temporary) != 0 && errno != ENOENT)
        return -1;
    char source[VEXA_BOOT_PATH_SIZE];
    int ret = -1;
    if (VEXABootFormat(source, sizeof source, "%s/%s", VEXA_BOOT_CHILD_DIR, item.name.c_str())) {
        // The backup is read from the directory opened and judged by the caller.
        const char *const argv[] = {"/bin/cp", "-f", "--", source, temporary, nullptr};
        ret = VEXABootRun(argv, nullptr, -1, dirFd);
    }
    VEXABootContent copied;
    if (ret == 0 && (!VEXABootContentOf(AT_FDCWD, temporary, copied) || copied != VEXABootItemContent(item) ||
                     !SyncPath(temporary, O_RDONLY) || rename(temporary, target) != 0 ||
                     !SyncPath(VEXA_BOOT_MOUNT, O_RDONLY | O_DIRECTORY)))
        ret = -1;
    if (ret != 0 && unlink(temporary) != 0 && errno != ENOENT)
        ERROR_AT("fail to remove [%s] (%m)", temporary);
    ERROR_AT("Copying file [%s] as [%s], result[%d]", backup, target, ret);
    return ret;
}

// Puts the recorded file back as it was before the update: its backup, judged by the caller, or
// no file at all.
bool RestoreFile(const UPDT_RECORD &record, int dirFd, const UPDT_RECORD_ITEM &item)
{
    const char *name = item.name.c_str();
    char backup[VEXA_BOOT_PATH_SIZE];
    char target[VEXA_BOOT_PATH_SIZE];
    char temporary[VEXA_BOOT_PATH_SIZE];
    if (!VEXABootFormat(backup, sizeof backup, "%s/%s", record.dir.c_str(), name) ||
        !VEXABootFormat(target, sizeof target, "%s/%s", VEXA_BOOT_MOUNT, name) ||
        !VEXABootFormat(temporary, sizeof temporary, "%s/.%s.restore", VEXA_BOOT_MOUNT, name))
        return false;
    if (!VEXABootItemContent(item).present) {
        // The update brought the file: it goes again.
        const int ret = unlink(target);
        const int err = errno;
        ERROR_AT("Removing file [%s], result[%d]", target, ret);
        return ret == 0 || err == ENOENT;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) {
            ERROR_AT("Try to restore [%s] again, [%d/%d]...", target, attempt, kAttempts);
            // Without room for the backup beside the file it replaces, that file (which differs
            // from the backup, the install wrote it) goes first; the record still names its backup.
            if (!RoomForBackup(dirFd, name) && unlink(target) != 0 && errno != ENOENT)
                ERROR_AT("fail to remove [%s] (%m)", target);
        }
        if (CopyBack(dirFd, item, backup, target, temporary) == 0)
            return true;
    }
    return false;
}

// What an interrupted restore left in the boot partition: files of its temporary naming
// ".NAME.restore" (never a file the partition needs: the restore renames one over its target only
// once it is whole), each removed and logged. False when the partition cannot be read or one
// could not be removed (logged).
bool RemoveRestoreTemporaries()
{
    constexpr std::string_view kSuffix = ".restore";
    const vlibc::UniqueDir dir(opendir(VEXA_BOOT_MOUNT));
    if (!dir) {
        ERROR_AT("cannot read [%s] (%m)", VEXA_BOOT_MOUNT);
        return false;
    }
    bool removed = true;
    while (const dirent *entry = readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (name.size() <= kSuffix.size() + 1 || name.front() != '.' || !name.ends_with(kSuffix) ||
            !VEXABootNameIsPlain(name.substr(1, name.size() - kSuffix.size() - 1)))
            continue;
        if (unlinkat(dirfd(dir.get()), entry->d_name, 0) != 0) {
            ERROR_AT("fail to remove [%s/%s] (%m)", VEXA_BOOT_MOUNT, entry->d_name);
            removed = false;
            continue;
        }
        ERROR_AT("removed [%s/%s], left by an interrupted restore", VEXA_BOOT_MOUNT, entry->d_name);
    }
    return removed;
}

// What one recorded file needs: nothing, to be put back (from its backup, or removed), or a
// backup that is not there.
enum class Need { None, PutBack, NoBackup };

// Judges one item against the partition and the backup directory dirFd (-1: unreachable);
// false (logged) when its backup is there but does not read as recorded.
bool Judge(const UPDT_RECORD &record, int dirFd, const UPDT_RECORD_ITEM &item, Need &need)
{
    if (!VEXABootNameIsPlain(item.name)) {
        ERROR_AT("the record of %s names [%s], not a file of [%s]", record.dir.c_str(), item.name.c_str(), VEXA_BOOT_MOUNT);
        return false;
    }
    const VEXABootContent wanted = VEXABootItemContent(item);
    const std::string target = std::string(VEXA_BOOT_MOUNT) + "/" + item.name;
    VEXABootContent now;
    // A file that cannot be read is put back as one that differs.
    if (VEXABootContentOf(AT_FDCWD, target.c_str(), now) && now == wanted) {
        need = Need::None;
        return true;
    }
    if (!wanted.present) {
        need = Need::PutBack;
        return true;
    }
    VEXABootContent backup;
    if (dirFd >= 0 && !VEXABootContentOf(dirFd, item.name.c_str(), backup)) {
        ERROR_AT("the backup [%s/%s] cannot be read (%m), [%s] left as it is", record.dir.c_str(), item.name.c_str(),
                 target.c_str());
        return false;
    }
    if (dirFd < 0 || !backup.present) {
        need = Need::NoBackup;
        return true;
    }
    if (backup != wanted) {
        // Whatever the partition's file holds, it is kept rather than traded for it.
        ERROR_AT("the backup [%s/%s] does not read as it was taken, [%s] left as it is", record.dir.c_str(),
                 item.name.c_str(), target.c_str());
        return false;
    }
    need = Need::PutBack;
    return true;
}

} // namespace

int VEXABootRestoreFromRecord(const UPDT_RECORD &record, const std::vector<VEXABootRestoreStep> &steps,
                              const std::function<bool(std::string_view)> &rewritten)
{
    const vlibc::UniqueFd dir(UPDTPrivateDirOpen(kCaller, record.dir.c_str()));
    if (dir.get() < 0 && errno == ENOENT)
        ERROR_AT("no backup to restore from in %s (its volume removed?)", record.dir.c_str());

    // Every file is judged before anything is written: a partition is never half put back from a
    // backup of which a part is not the update's own.
    std::vector<Need> needs;
    bool judged = true;
    std::string missing;
    for (const UPDT_RECORD_ITEM &item : record.items) {
        Need need = Need::None;
        judged = Judge(record, dir.get(), item, need) && judged;
        if (need == Need::NoBackup && !(rewritten && rewritten(item.name)))
            missing += (missing.empty() ? "" : " ") + item.name;
        needs.push_back(need);
    }
    if (!missing.empty())
        ERROR_AT("no backup in %s of [%s], which do not read as before the update, [%s] left as it is",
                 record.dir.c_str(), missing.c_str(), VEXA_BOOT_MOUNT);
    if (!judged || !missing.empty())
        return -1;

    int result = 0;
    bool leftToInstall = false;
    std::vector<char> done(record.items.size(), 0);
    const auto restore = [&](const std::string &label, std::size_t i) {
        if (done[i])
            return;
        done[i] = 1;
        ERROR_AT("Restoring [%s]", label.c_str());
        if (needs[i] == Need::None) {
            ERROR_AT("[%s/%s] reads as before the update, not rewritten", VEXA_BOOT_MOUNT, record.items[i].name.c_str());
        } else if (needs[i] == Need::NoBackup) {
            ERROR_AT("[%s/%s] has no backup, the install writes it anew", VEXA_BOOT_MOUNT, record.items[i].name.c_str());
            leftToInstall = true;
        } else if (!RestoreFile(record, dir.get(), record.items[i])) {
            ERROR_AT("Restore [%s] fail, remove it from vexaboot", label.c_str());
            result = -1;
        }
    };
    for (const VEXABootRestoreStep &step : steps) {
        if (step.item < record.items.size())
            restore(step.label, step.item);
    }
    for (std::size_t i = 0; i < record.items.size(); ++i)
        restore(record.items[i].name, i);
    if (result != 0)
        return -1;

    // What was put back reaches the device before the record goes.
    const vlibc::UniqueFd partition(open(VEXA_BOOT_MOUNT, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (partition.get() < 0 || syncfs(partition.get()) != 0) {
        ERROR_AT("fail to sync [%s] (%m)", VEXA_BOOT_MOUNT);
        return -1;
    }
    if (!RemoveRestoreTemporaries())
        return -1;
    if (leftToInstall)
        return 1;
    if (!UPDTRecordDrop(kCaller, VEXA_BOOT_RECORD_NAME, record.dir.c_str()))
        ERROR_AT("[%s] holds the set backed up in %s again, yet its record stays", VEXA_BOOT_MOUNT, record.dir.c_str());
    return 0;
}

// Puts back exactly the files the backup recorded (for the updated rows, each row's `file`,
// which is the ramdisk row's "rd.bin", never its "rd.gz"; the partition's checksum list last):
// each from its backup, or removed where the partition had no such file.
int VEXABootRestorePatch(UPDT_PATCH_INFO *rows, int count)
{
    if (count > 0 && rows == nullptr)
        return -1;
    // The record stands while the partition may be incomplete; once the install verified, this
    // run's own backup is the one to restore, and its record stands again before anything is
    // written, so that a restore cut off is finished by the next run.
    UPDT_RECORD standing;
    const int found = UPDTRecordRead(kCaller, VEXA_BOOT_RECORD_NAME, standing);
    if (found < 0 || standing.legacy) {
        ERROR_AT("no record of the files backed up that this updater wrote, [%s] left as it is", VEXA_BOOT_MOUNT);
        return -1;
    }
    const UPDT_RECORD *kept = found == 1 ? &standing : VEXABootRunRecord();
    if (kept == nullptr) {
        // Without it nothing tells what the update changed: every file is left as it is.
        ERROR_AT("no record of the files backed up, [%s] left as it is", VEXA_BOOT_MOUNT);
        return -1;
    }
    const UPDT_RECORD &record = *kept;
    if (found == 0 && !UPDTRecordWrite(kCaller, VEXA_BOOT_RECORD_NAME, record))
        return -1;

    std::vector<VEXABootRestoreStep> steps;
    const auto find = [&](const char *name) {
        for (std::size_t i = 0; i < record.items.size(); ++i) {
            if (record.items[i].name == name)
                return i;
        }
        return record.items.size();
    };
    for (int i = 0; i < count; ++i) {
        const UPDT_PATCH_INFO &row = rows[i];
        if (row.part == nullptr)
            continue;
        const std::size_t item = find(row.file != nullptr ? row.file : row.part);
        if (item == record.items.size()) {
            ERROR_AT("Skip restoring [%s]", row.part);
            continue;
        }
        steps.push_back({row.part, item});
    }
    // Files no row names, then the list.
    const std::size_t list = find(VEXA_BOOT_CKSUM_LIST);
    for (std::size_t i = 0; i < record.items.size(); ++i) {
        if (i != list)
            steps.push_back({record.items[i].name, i});
    }
    if (list < record.items.size())
        steps.push_back({VEXA_BOOT_CKSUM_LIST, list});
    return VEXABootRestoreFromRecord(record, steps, {}) == 0 ? 0 : -1;
}
