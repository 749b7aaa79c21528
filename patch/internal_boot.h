#pragma once
// Shared by the eMMC boot-partition operations: fixed names, bounded path formatting and
// running programs from an argument list.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vlibc/tmp_names.h"

struct UPDT_PATCH_INFO;

inline constexpr const char *VEXA_BOOT_MOUNT = VLIBC_TMP_BOOT_MOUNT;
inline constexpr const char *VEXA_BOOT_BACKUP_DIR = "vexab@ckup";
inline constexpr const char *VEXA_BOOT_CKSUM_LIST = "checksum.vexa";
inline constexpr std::size_t VEXA_BOOT_PATH_SIZE = 4096;
// In the backup directory while the boot partition may not hold a complete set (from the end of
// the backup until the install is verified or the restore complete): it records the files the
// install writes and what each may hold, so that a later run can tell whether the partition is
// still as that update left it and, if so, keep the backups it names.
inline constexpr const char *VEXA_BOOT_BACKUP_MARKER = "interrupted";
// The marker's record once the partition verified: a rollback of the same run still needs it.
inline constexpr const char *VEXA_BOOT_BACKUP_RECORD = "record";

// snprintf into buffer; false when the text does not fit.
bool VEXABootFormat(char *buffer, std::size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

// The names the backup and the restore handle for row (whose part is set): the row's own name,
// then the name the install writes where it differs ("rd.bin" of the ramdisk row), or null.
void VEXABootRowNames(const UPDT_PATCH_INFO &row, const char *names[2]);

// A name of a file directly in a directory, which a record line can hold: no slash, no blank
// or control character, not "." or "..".
bool VEXABootNameIsPlain(std::string_view name);

// Whether the install removes the row's file from the boot partition instead of copying it.
bool VEXABootRowIsRemoval(const char *file);

// Runs argv[0] with argv (ended by a null pointer) in a child, no shell, standard input on
// "/dev/null" (or on stdinFd when given) and, with szAppendOutput, standard output appended to
// that file (created 0644, never through a symbolic link). With dirFd, the child gets that
// directory as descriptor 3, which it reaches as VEXA_BOOT_CHILD_DIR.
// Waits for it: the wait status (0 = exit status 0), or -1 when it could not be started.
int VEXABootRun(const char *const argv[], const char *szAppendOutput = nullptr, int stdinFd = -1, int dirFd = -1);
inline constexpr const char *VEXA_BOOT_CHILD_DIR = "/proc/self/fd/3";

// What a file holds, as its digest; nullopt: there is no file at that name.
using VEXABootContent = std::optional<std::uint64_t>;

// The content of the regular file name in dirFd (AT_FDCWD: name as a path), never through a
// symbolic link at the name and never blocking. False (errno set) when something else stands
// there or it cannot be read.
bool VEXABootContentOf(int dirFd, const char *name, VEXABootContent &content);
// The digest of what remains to be read from the open file fd. False (errno set) on a read error.
bool VEXABootDigestOpenFile(int fd, std::uint64_t &digest);

// One file of the boot partition the install writes, as the backup records it: what the backup
// holds (nullopt: the partition had no such file, the restore removes it), what the partition
// held when it was recorded (a run that takes over an interrupted one's backup may find it
// already changed) and what the install writes (nullopt: the install removes it).
struct VEXABootRecordEntry {
    std::string name;
    VEXABootContent backedUp;
    VEXABootContent found;
    VEXABootContent installed;
};
using VEXABootRecord = std::vector<VEXABootRecordEntry>;
VEXABootRecordEntry *VEXABootRecordFind(VEXABootRecord &record, std::string_view name);
const VEXABootRecordEntry *VEXABootRecordFind(const VEXABootRecord &record, std::string_view name);

// Opens the backup directory on the upgrade volume, never through a symbolic link at its name,
// and only when it is a directory of root's that nobody else may write; anything else is
// refused with a log line. -1 with errno ENOENT, not logged, when nothing is there.
int VEXABootBackupDirOpen();
// The same for the backup, which first makes the directory when it is missing (mode 0700,
// whatever the umask). On a volume that only root may write, a directory there that another user
// owns or others may write (as an earlier release made it) is moved aside under a fresh name,
// untouched, and a fresh one made: nothing in it can be trusted, nor is it ours to delete.
// Elsewhere (the sticky "/tmp") such a directory is refused. -1 logged.
int VEXABootBackupDirMake();
// Moves the backup directory aside under a fresh name beside it, kept as it is, and makes a fresh
// one: its descriptor, or -1 (logged).
int VEXABootBackupDirRenew();

// The marker in the backup directory dirFd: 1 with its record, 0 when there is none, -1 when
// it cannot be read (a read error, something other than a regular file at its name), -2 when it
// is not a record (both logged).
int VEXABootMarkerRead(int dirFd, VEXABootRecord &record);
// Writes the record as the marker after syncing the volume (so that it never vouches for an
// unsynced backup): a temporary beside it, synced, renamed over it, the directory synced. A power
// cut leaves the earlier marker or this one, whole. Logs its failures.
bool VEXABootMarkerWrite(int dirFd, const VEXABootRecord &record);
// The partition holds a complete set again: the marker becomes the kept record, for a rollback
// later in the same run. True also when there is no marker; false when it stays (logged).
bool VEXABootMarkerClear(int dirFd);
// A restore is about to change the partition: the kept record becomes the marker again. 1 done,
// 0 no record kept, -1 failed (logged).
int VEXABootMarkerReinstate(int dirFd);
// Removes the marker and the kept record. Logs its failures.
bool VEXABootMarkerRemove(int dirFd);
// The install is about to write name with content: a marker present records it first. True also
// when there is no marker (a group update takes no backup); false when a marker there cannot be
// read or rewritten.
bool VEXABootMarkerNoteInstall(const char *name, VEXABootContent content);

// What an interrupted restore left in the boot partition: files of its temporary naming
// ".NAME.restore" (never a file the partition needs: the restore renames one over its target only
// once it is whole). Their number, each removed (and logged) with remove; -1 when the partition
// cannot be read or one could not be removed (logged).
int VEXABootRestoreTemporaries(bool remove);
