#include "boot_patch.h"
#include "internal_boot.h"
#include "updt/state.h"
#include "vlibc/log.h"
#include "vlibc/scoped.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The name the run services' log lines of the backup carry.
constexpr char kCaller[] = "VEXABootBackupPatch";

// The files the install writes for the updated rows, then the partition's checksum list, which
// the install rebuilds.
std::vector<std::string> FilesTheInstallWrites(const UPDT_PATCH_INFO *rows, int count)
{
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        const UPDT_PATCH_INFO &row = rows[i];
        if (row.fneedupdate == 1 && row.part != nullptr && row.file != nullptr &&
            std::strcmp(row.part, VEXA_BOOT_CKSUM_LIST) != 0 && std::ranges::find(files, row.file) == files.end())
            files.emplace_back(row.file);
    }
    if (std::ranges::find(files, VEXA_BOOT_CKSUM_LIST) == files.end())
        files.emplace_back(VEXA_BOOT_CKSUM_LIST);
    return files;
}

// Copies the file `name` of the boot partition into the backup directory dirFd; backed receives
// what the partition held. A backup left by an earlier run is removed first, so that it never
// stands in for this run's file; a file the partition does not hold needs no backup. False,
// with the command for the log, when the copy fails.
bool BackUpFile(int dirFd, const char *name, VEXABootContent &backed, char *command, std::size_t commandSize)
{
    char source[VEXA_BOOT_PATH_SIZE];
    char target[VEXA_BOOT_PATH_SIZE];
    if (!VEXABootFormat(source, sizeof source, "%s/%s", VEXA_BOOT_MOUNT, name) ||
        !VEXABootFormat(target, sizeof target, "%s/%s", VEXA_BOOT_CHILD_DIR, name) ||
        !VEXABootFormat(command, commandSize, "cp -f %s %s/%s/%s", source, gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR,
                        name)) {
        VEXABootFormat(command, commandSize, "cp -f %s/%s", VEXA_BOOT_MOUNT, name);
        return false;
    }
    if (unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) {
        ERROR_AT("fail to remove old backup %s/%s/%s (%m)", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR, name);
        return false;
    }
    VEXABootContent original;
    if (!VEXABootContentOf(AT_FDCWD, source, original)) {
        ERROR_AT("cannot read [%s] (%m)", source);
        return false;
    }
    backed = original;
    if (!original.present) {
        // Nothing installed under this name: nothing can be lost by replacing it.
        ERROR_AT("[%s] not in [%s], no backup needed", name, VEXA_BOOT_MOUNT);
        return true;
    }
    // The copy goes into the directory opened and checked here, whatever stands at its name now.
    const char *const argv[] = {"/bin/cp", "-f", "--", source, target, nullptr};
    VEXABootContent copied;
    if (VEXABootRun(argv, nullptr, -1, dirFd) == 0 && VEXABootContentOf(dirFd, name, copied) && copied == original)
        return true;
    if (unlinkat(dirFd, name, 0) != 0 && errno != ENOENT)
        ERROR_AT("fail to remove partial backup %s/%s/%s (%m)", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR, name);
    return false;
}

// The files an interrupted update left to this run: its record still stands only when its
// finishing found files that differ from the set before it, have no backup, and are written anew
// by this run's install. Their items are carried into this run's record as they are (a backup of
// what the partition holds now would vouch for a torn file). False (logged) when the record holds
// anything else: it is then not finished, and nothing may be backed up over it.
bool CarriedItems(const std::vector<std::string> &files, std::vector<UPDT_RECORD_ITEM> &carried)
{
    UPDT_RECORD interrupted;
    const int found = UPDTRecordRead(kCaller, VEXA_BOOT_RECORD_NAME, interrupted);
    if (found == 0)
        return true;
    const vlibc::UniqueFd dir(found == 1 ? UPDTPrivateDirOpen(kCaller, interrupted.dir.c_str()) : -1);
    bool finished = found == 1 && !interrupted.legacy;
    for (const UPDT_RECORD_ITEM &item : interrupted.items) {
        if (!finished || !VEXABootNameIsPlain(item.name)) {
            finished = false;
            break;
        }
        const VEXABootContent wanted = VEXABootItemContent(item);
        const std::string path = std::string(VEXA_BOOT_MOUNT) + "/" + item.name;
        VEXABootContent now, backup;
        if (VEXABootContentOf(AT_FDCWD, path.c_str(), now) && now == wanted)
            continue;
        const bool backedUp = dir.get() >= 0 && (!VEXABootContentOf(dir.get(), item.name.c_str(), backup) || backup.present);
        finished = !backedUp && wanted.present && std::ranges::find(files, item.name) != files.end();
        carried.push_back(item);
    }
    if (!finished)
        ERROR_AT("an interrupted update of [%s] is not finished, nothing backed up over its record", VEXA_BOOT_MOUNT);
    return finished;
}

// The backup directory the run names in its record, formed from the upgrade volume; false
// (logged) when the name does not fit.
bool BackupDirName(std::string &dir)
{
    char path[VEXA_BOOT_PATH_SIZE];
    if (!VEXABootFormat(path, sizeof path, "%s/%s", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR)) {
        ERROR_AT("backup directory name too long on [%s]", gszUpgradeVolume);
        return false;
    }
    dir = path;
    return true;
}

// A run that takes no backup (a group update) still names in its record the directory a backup
// would go to. The finishing puts back only a copy there that reads as recorded, and goes no
// further over one that does not: an earlier run's copy under a name recorded here therefore goes
// first, so that a file this run tears is judged as one without a backup. A directory that is not
// root's alone, or is not there, is left as it is: the finishing never reads from it either.
// False (logged) when a copy could not be removed.
bool ClearNamedBackups(const std::string &dir, const std::vector<std::string> &files)
{
    const vlibc::UniqueFd fd(UPDTPrivateDirOpen(kCaller, dir.c_str()));
    if (fd.get() < 0)
        return true;
    bool removed = false;
    for (const std::string &file : files) {
        if (unlinkat(fd.get(), file.c_str(), 0) == 0) {
            ERROR_AT("removed [%s/%s], left by an earlier run: this run takes no backup", dir.c_str(), file.c_str());
            removed = true;
        } else if (errno != ENOENT) {
            ERROR_AT("fail to remove old backup %s/%s (%m)", dir.c_str(), file.c_str());
            return false;
        }
    }
    return !removed || UPDTSyncDir(kCaller, fd.get(), dir.c_str());
}

// The record of the files the install writes (each as found now, or as an interrupted update
// left to this run recorded it) and, with backUp, the backup of each that it vouches for.
int BackUpAndRecord(UPDT_PATCH_INFO *rows, int count, bool backUp)
{
    if (count > 0 && rows == nullptr)
        return -1;
    VEXABootRunRecordKeep(std::nullopt);
    // The backups never go through a link or into a directory of another user planted at the
    // directory's name (under /tmp with -g): such a name is refused, and left as it is.
    const vlibc::UniqueFd dirFd(backUp ? VEXABootBackupDirMake() : -1);
    if (backUp && dirFd.get() < 0) {
        ERROR_AT("fail to create %s.", VEXA_BOOT_BACKUP_DIR);
        return -1;
    }
    UPDT_RECORD record;
    if (!BackupDirName(record.dir))
        return -1;
    const std::vector<std::string> files = FilesTheInstallWrites(rows, count);
    std::vector<UPDT_RECORD_ITEM> carried;
    if (!CarriedItems(files, carried))
        return -1;

    // What each file held, by name: as backed up, or as read where no backup is taken.
    std::vector<UPDT_RECORD_ITEM> found;
    const auto find = [](const std::vector<UPDT_RECORD_ITEM> &items, std::string_view name) {
        return std::ranges::find_if(items, [&](const UPDT_RECORD_ITEM &item) { return item.name == name; });
    };
    if (!backUp) {
        for (const std::string &file : files) {
            if (!VEXABootNameIsPlain(file)) {
                ERROR_AT("fail to record images. [%s] is not a file name of [%s]", file.c_str(), VEXA_BOOT_MOUNT);
                return -1;
            }
            if (find(carried, file) != carried.end())
                continue;
            const std::string path = std::string(VEXA_BOOT_MOUNT) + "/" + file;
            VEXABootContent now;
            if (!VEXABootContentOf(AT_FDCWD, path.c_str(), now)) {
                ERROR_AT("cannot read [%s] (%m), nothing installed", path.c_str());
                return -1;
            }
            found.push_back(VEXABootItem(file, now));
        }
        if (!ClearNamedBackups(record.dir, files))
            return -1;
    }
    for (int i = 0; backUp && i <= count; ++i) {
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
            if (name == nullptr || find(found, name) != found.end())
                continue;
            if (!VEXABootNameIsPlain(name)) {
                ERROR_AT("fail to backup images. [%s] is not a file name of [%s]", name, VEXA_BOOT_MOUNT);
                return -1;
            }
            if (find(carried, name) != carried.end()) {
                // No backup of it stands for anything: an earlier run's copy there goes.
                if (unlinkat(dirFd.get(), name, 0) != 0 && errno != ENOENT) {
                    ERROR_AT("fail to remove old backup %s/%s (%m)", record.dir.c_str(), name);
                    return -1;
                }
                continue;
            }
            char command[VEXA_BOOT_PATH_SIZE];
            VEXABootContent backed;
            if (!BackUpFile(dirFd.get(), name, backed, command, sizeof command)) {
                // The install would overwrite a file of which no copy exists: stop before
                // anything is touched.
                ERROR_AT("fail to backup images. %s", command);
                return -1;
            }
            found.push_back(VEXABootItem(name, backed));
        }
    }
    // An item per file the install writes, in the order it writes them.
    for (const std::string &file : files) {
        const auto item = find(carried, file);
        record.items.push_back(item != carried.end() ? *item : *find(found, file));
    }
    // Before the first change to the partition, and only once the backups it vouches for reached
    // the volume.
    if (backUp && syncfs(dirFd.get()) != 0) {
        ERROR_AT("fail to sync %s (%m)", record.dir.c_str());
        return -1;
    }
    if (!UPDTRecordWrite(kCaller, VEXA_BOOT_RECORD_NAME, record))
        return -1;
    VEXABootRunRecordKeep(std::move(record));
    return 0;
}

} // namespace

// Backs up every file of the boot partition that the install may write: each updated row under
// `part`, and under `file` where the install writes another name ("rd.bin" of the ramdisk row),
// then the partition's checksum list, which the install rebuilds. The record then holds what each
// file the install writes held before, and names the backup.
int VEXABootBackupPatch(UPDT_PATCH_INFO *rows, int count)
{
    return BackUpAndRecord(rows, count, true);
}

// The same record without the backup (a group update takes none): the next run then finds an
// install cut off by a power cut, and judges the partition by the recorded digests alone.
int VEXABootRecordPatch(UPDT_PATCH_INFO *rows, int count)
{
    return BackUpAndRecord(rows, count, false);
}
