#include "boot_patch.h"
#include "internal_boot.h"
#include "updt/state.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/scoped.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// The files the install writes for the updated rows, each with what it writes there; the
// partition's checksum list last, whose new content the install records once it has built it.
bool FilesTheInstallWrites(const UPDT_PATCH_INFO *rows, int count, VEXABootRecord &files)
{
    for (int i = 0; i < count; ++i) {
        const UPDT_PATCH_INFO &row = rows[i];
        if (row.fneedupdate != 1 || row.part == nullptr || row.file == nullptr ||
            std::strcmp(row.part, VEXA_BOOT_CKSUM_LIST) == 0 || VEXABootRecordFind(files, row.file) != nullptr)
            continue;
        VEXABootRecordEntry entry{row.file, {}, {}, {}};
        if (!VEXABootRowIsRemoval(row.file)) {
            // The image in the patch, as the install's copy reads it.
            const vlibc::UniqueFd image(VLIBCFileOpenRegular(row.file, VLIBC_OPEN_TRUSTED));
            std::uint64_t digest = 0;
            if (image.get() < 0 || !VEXABootDigestOpenFile(image.get(), digest)) {
                ERROR_AT("cannot read the image [%s] of the patch (%m)", row.file);
                return false;
            }
            entry.installed = digest;
        }
        files.push_back(std::move(entry));
    }
    if (VEXABootRecordFind(files, VEXA_BOOT_CKSUM_LIST) == nullptr)
        files.push_back({VEXA_BOOT_CKSUM_LIST, {}, {}, {}});
    return true;
}

// Copies the file `name` of the boot partition into the backup directory dirFd; backed receives
// what the backup holds. A backup left by an earlier run is removed first, so that it never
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
    if (!original) {
        // Nothing installed under this name: nothing can be lost by replacing it.
        ERROR_AT("[%s] not in [%s], no backup needed", name, VEXA_BOOT_MOUNT);
        backed.reset();
        return true;
    }
    // The copy goes into the directory opened and checked here, whatever stands at its name now.
    const char *const argv[] = {"/bin/cp", "-f", "--", source, target, nullptr};
    if (VEXABootRun(argv, nullptr, -1, dirFd) == 0 && VEXABootContentOf(dirFd, name, backed) && backed == original)
        return true;
    if (unlinkat(dirFd, name, 0) != 0 && errno != ENOENT)
        ERROR_AT("fail to remove partial backup %s/%s/%s (%m)", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR, name);
    return false;
}

// What the partition holds now at a recorded file's name; false when it cannot be read.
bool PartitionHolds(const VEXABootRecordEntry &entry, VEXABootContent &now)
{
    const std::string path = std::string(VEXA_BOOT_MOUNT) + "/" + entry.name;
    return VEXABootContentOf(AT_FDCWD, path.c_str(), now);
}

// Whether the partition is still as the interrupted update left it: each recorded file reads
// as its backup, as found when recorded or as the install writes it, or is missing (a restore
// that made room for its backup and failed: the backup puts it back), but for at most one (the
// copy the interrupted install was making), and each backup still reads as recorded.
bool RecordHolds(int dirFd, const VEXABootRecord &record, std::string &why)
{
    int others = 0;
    for (const VEXABootRecordEntry &entry : record) {
        VEXABootContent backup;
        if (entry.backedUp && (!VEXABootContentOf(dirFd, entry.name.c_str(), backup) || backup != entry.backedUp)) {
            why = "the backup of [" + entry.name + "] is not the one recorded";
            return false;
        }
        VEXABootContent now;
        if (PartitionHolds(entry, now) &&
            (!now || now == entry.backedUp || now == entry.found || now == entry.installed))
            continue;
        if (++others > 1) {
            why = "[" + entry.name + "] and another file were changed since";
            return false;
        }
    }
    return true;
}

// Whether a stale record still names a backup that is the only copy left of what it holds: it
// reads as recorded and the partition's file at its name reads otherwise.
bool BackupStillNeeded(int dirFd, const VEXABootRecord &record)
{
    for (const VEXABootRecordEntry &entry : record) {
        VEXABootContent backup;
        VEXABootContent now;
        if (entry.backedUp && VEXABootContentOf(dirFd, entry.name.c_str(), backup) && backup == entry.backedUp &&
            !(PartitionHolds(entry, now) && now == entry.backedUp))
            return true;
    }
    return false;
}

// The marker left by an interrupted update, taken over when the partition is still as that update
// left it: what each file holds now, and what this run's install writes. 1 taken over, 0 none
// to keep (none, or a stale one removed or moved aside with its directory: dirFd then is the
// fresh directory's), -1 when the marker cannot be read or a stale one cannot be put away.
int TakeOverMarker(int &dirFd, const VEXABootRecord &files, VEXABootRecord &record)
{
    const int read = VEXABootMarkerRead(dirFd, record);
    std::string why = "not a record";
    if (read == 0)
        return 0;
    if (read == -1)
        return -1;   // it may still be a good record: nothing is replaced on a guess
    if (read == 1 && RecordHolds(dirFd, record, why)) {
        // Its backup is the only good copy of the files it records: backing them up again would
        // replace it with what the interrupted update left.
        ERROR_AT("an earlier update of [%s] was interrupted, its backup in %s/%s is kept", VEXA_BOOT_MOUNT,
                 gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR);
        for (VEXABootRecordEntry &entry : record) {
            VEXABootContent now;
            if (PartitionHolds(entry, now))
                entry.found = now;
            const VEXABootRecordEntry *written = VEXABootRecordFind(files, entry.name);
            entry.installed = written != nullptr && entry.name != VEXA_BOOT_CKSUM_LIST ? written->installed : entry.found;
        }
        return 1;
    }
    // The partition was changed since (another update in between): restoring that backup would
    // undo the change. The partition as it stands now is backed up instead.
    const bool needed = read == 1 && BackupStillNeeded(dirFd, record);
    ERROR_AT("the record of an interrupted update in %s/%s is stale (%s), %s", gszUpgradeVolume,
             VEXA_BOOT_BACKUP_DIR, why.c_str(), needed ? "kept aside" : "removed");
    record.clear();
    if (!needed)
        return VEXABootMarkerRemove(dirFd) ? 0 : -1;
    // A backup it names may be all that is left of a file the partition no longer holds whole:
    // it is kept, with the directory, and the fresh backup goes into a new one.
    const int fresh = VEXABootBackupDirRenew();
    if (fresh < 0)
        return -1;
    close(dirFd);
    dirFd = fresh;
    return 0;
}

} // namespace

// Backs up every file of the boot partition that the install may write: each updated row under
// `part`, and under `file` where the install writes another name ("rd.bin" of the ramdisk row),
// then the partition's checksum list, which the install rebuilds. The marker then records the
// files the install writes.
int VEXABootBackupPatch(UPDT_PATCH_INFO *rows, int count)
{
    if (count > 0 && rows == nullptr)
        return -1;
    // The backups never go through a link or into a directory of another user planted at the
    // directory's name (under /tmp with -g): such a name is refused, and left as it is.
    int dirNumber = VEXABootBackupDirMake();
    if (dirNumber < 0) {
        ERROR_AT("fail to create %s.", VEXA_BOOT_BACKUP_DIR);
        return -1;
    }

    // A restore cut off by a power cut left its temporaries beside the files it was putting back:
    // it is finished first from its backup (while the partition is still as it left it), and they
    // go, before anything else is backed up or written.
    const int temporaries = VEXABootRestoreTemporaries(false);
    if (temporaries > 0) {
        VEXABootRecord interrupted;
        std::string why;
        if (VEXABootMarkerRead(dirNumber, interrupted) == 1 && RecordHolds(dirNumber, interrupted, why)) {
            ERROR_AT("an earlier restore of [%s] was interrupted: finishing it from %s/%s", VEXA_BOOT_MOUNT,
                     gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR);
            if (VEXABootRestorePatch(nullptr, 0) != 0) {
                ERROR_AT("the interrupted restore of [%s] could not be finished, its backup is kept", VEXA_BOOT_MOUNT);
                close(dirNumber);
                return -1;
            }
        }
    }
    if (temporaries != 0 && VEXABootRestoreTemporaries(true) < 0) {
        close(dirNumber);
        return -1;
    }

    VEXABootRecord files;
    VEXABootRecord record;
    const int kept = FilesTheInstallWrites(rows, count, files) ? TakeOverMarker(dirNumber, files, record) : -1;
    const vlibc::UniqueFd dirFd(dirNumber);
    if (kept < 0)
        return -1;
    // Without an interrupted update's record, the record of a completed run goes before its
    // backups are replaced.
    if (!kept && !VEXABootMarkerRemove(dirFd.get()))
        return -1;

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
            if (name == nullptr || VEXABootRecordFind(record, name) != nullptr)
                continue;
            if (!VEXABootNameIsPlain(name)) {
                ERROR_AT("fail to backup images. [%s] is not a file name of [%s]", name, VEXA_BOOT_MOUNT);
                return -1;
            }
            char command[VEXA_BOOT_PATH_SIZE];
            VEXABootContent backed;
            if (!BackUpFile(dirFd.get(), name, backed, command, sizeof command)) {
                // The install would overwrite a file of which no copy exists: stop before
                // anything is touched.
                ERROR_AT("fail to backup images. %s", command);
                return -1;
            }
            if (const VEXABootRecordEntry *written = VEXABootRecordFind(files, name))
                record.push_back({name, backed, backed,
                                  std::strcmp(name, VEXA_BOOT_CKSUM_LIST) == 0 ? backed : written->installed});
        }
    }
    // Before the first change to the partition.
    return VEXABootMarkerWrite(dirFd.get(), record) ? 0 : -1;
}
