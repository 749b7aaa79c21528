#pragma once
// Shared by the eMMC boot-partition operations: fixed names, bounded path formatting and
// running programs from an argument list.
#include <cstddef>

struct UPDT_PATCH_INFO;

inline constexpr const char *VEXA_BOOT_MOUNT = "/tmp/bootmnt";
inline constexpr const char *VEXA_BOOT_BACKUP_DIR = "vexab@ckup";
inline constexpr const char *VEXA_BOOT_CKSUM_LIST = "checksum.vexa";
inline constexpr std::size_t VEXA_BOOT_PATH_SIZE = 4096;
// In the backup directory while the boot partition does not hold a complete set (from the end of
// the backup until the install is verified or the restore complete): a run that finds it keeps
// the backup beside it, the only good copy of the partition.
inline constexpr const char *VEXA_BOOT_BACKUP_MARKER = "interrupted";

// snprintf into buffer; false when the text does not fit.
bool VEXABootFormat(char *buffer, std::size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));

// The names the backup and the restore handle for row (whose part is set): the row's own name,
// then the name the install writes where it differs ("rd.bin" of the ramdisk row), or null.
void VEXABootRowNames(const UPDT_PATCH_INFO &row, const char *names[2]);

// Runs argv[0] with argv (ended by a null pointer) in a child, no shell, standard input on
// "/dev/null" (or on stdinFd when given) and, with szAppendOutput, standard output appended to
// that file (created 0644, never through a symbolic link).
// Waits for it: the wait status (0 = exit status 0), or -1 when it could not be started.
int VEXABootRun(const char *const argv[], const char *szAppendOutput = nullptr, int stdinFd = -1);

// The marker VEXA_BOOT_BACKUP_MARKER in the backup directory on the upgrade volume. Set writes
// and syncs it after syncing the volume (so it never vouches for an unsynced backup); Clear
// removes it and syncs the removal. Both log their failures.
bool VEXABootMarkerPresent();
bool VEXABootMarkerSet();
void VEXABootMarkerClear();
