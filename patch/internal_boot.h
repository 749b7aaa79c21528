#pragma once
// Shared by the eMMC boot-partition operations: fixed names, bounded path formatting, running
// programs from an argument list, and the record of an update that may leave the partition
// incomplete.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updt/record.h"
#include "vlibc/tmp_names.h"

struct UPDT_PATCH_INFO;

inline constexpr const char *VEXA_BOOT_MOUNT = VLIBC_TMP_BOOT_MOUNT;
inline constexpr const char *VEXA_BOOT_BACKUP_DIR = "vexab@ckup";
inline constexpr const char *VEXA_BOOT_CKSUM_LIST = "checksum.vexa";
inline constexpr std::size_t VEXA_BOOT_PATH_SIZE = 4096;
// The run's record (updt/record.h) while the boot partition may not hold a complete set: from the
// end of the backup until the install is verified or the restore complete. It names the backup
// directory and holds an item per file the install writes, with what that file held before the
// update (its size and digest, or no file at all).
inline constexpr const char *VEXA_BOOT_RECORD_NAME = "interrupted-boot";

// snprintf into buffer; false when the text does not fit.
bool VEXABootFormat(char *buffer, std::size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

// The names the backup handles for row (whose part is set): the row's own name, then the name
// the install writes where it differs ("rd.bin" of the ramdisk row), or null.
void VEXABootRowNames(const UPDT_PATCH_INFO &row, const char *names[2]);

// A name of a file directly in a directory, which a record item can hold: no slash, no blank or
// control character, not "." or "..".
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

// What a file holds: its size and digest, or no file at that name.
struct VEXABootContent {
    bool present = false;
    std::uint64_t size = 0;
    std::uint64_t digest = 0;
    bool operator==(const VEXABootContent &) const = default;
};

// The content of the regular file name in dirFd (AT_FDCWD: name as a path), never through a
// symbolic link at the name and never blocking. False (errno set) when something else stands
// there or it cannot be read.
bool VEXABootContentOf(int dirFd, const char *name, VEXABootContent &content);

// A record item for the file name holding content, and back.
UPDT_RECORD_ITEM VEXABootItem(std::string_view name, const VEXABootContent &content);
VEXABootContent VEXABootItemContent(const UPDT_RECORD_ITEM &item);

// The record this process's backup wrote, for a restore later in the same run once the
// verified install has removed it from its place; null when this run took no backup.
const UPDT_RECORD *VEXABootRunRecord();
void VEXABootRunRecordKeep(std::optional<UPDT_RECORD> record);

// Opens the backup directory on the upgrade volume, never through a symbolic link at its name,
// and only when it is a directory of root's that nobody else may write. First makes it when it
// is missing (mode 0700, whatever the umask). On a volume that only root may write, a directory
// there that another user owns or others may write (as an earlier release made it) is moved
// aside under a fresh name, untouched, and a fresh one made: nothing in it can be trusted, nor
// is it ours to delete. Elsewhere (the sticky "/tmp") such a directory is refused. -1 logged.
int VEXABootBackupDirMake();

// One file of a record to put back, named in the log by label (a row's part, or the file's name).
struct VEXABootRestoreStep {
    std::string label;
    std::size_t item;
};

// Puts the boot partition back to the set the record holds, from the backup directory it names.
// Every file is judged first, and nothing is written when a backup does not read as recorded, or
// when a file differs and has no backup and rewritten (may be empty) does not say that the
// caller's install writes it next. Then each file that differs is put back, in the order of steps
// and then of the record (a temporary copy renamed over it, or removed where there was none), and
// the temporaries of an interrupted restore go. 0: the partition holds the recorded set and the
// record is removed; 1: it does but for the files left to the caller's install, and the record
// stays; -1 (logged): not all put back, the record stays.
int VEXABootRestoreFromRecord(const UPDT_RECORD &record, const std::vector<VEXABootRestoreStep> &steps,
                              const std::function<bool(std::string_view)> &rewritten);
