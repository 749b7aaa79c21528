#pragma once
// Boot patch tables and the MTD flash patch against the RedBoot FIS directory.
#include <cstdint>
#include "vexa/mtd.h"

// One row of a boot patch table (MTD or eMMC).
struct UPDT_PATCH_INFO {
  const char *part;     // FIS partition name (eMMC: backup/restore name)
  const char *file;     // image file in the patch directory
  uint32_t start;       // byte address of the partition in the flash
  uint32_t datalen;     // bytes of data
  uint32_t size;        // partition size in bytes
  int32_t balance;      // spare erase blocks; negative when the image does not fit
  int32_t nadjust;      // erase blocks gained or given away by resizing
  int32_t fneedupdate;  // 1: the partition is to be written
  int32_t frequired;    // 1: the image must be in the patch
};

inline constexpr int UPDT_MTD_PATCH_ROWS = 8;
inline constexpr int UPDT_MTD_DEFAULT_ROWS = 6;
inline constexpr int UPDT_MTD_DEVICE_PAIRS = 7;  // six partitions and the terminating NULL pair

extern const UPDT_PATCH_INFO grgMtdPatchInfoDefault[UPDT_MTD_DEFAULT_ROWS];
extern UPDT_PATCH_INFO grgMtdPatchInfo[UPDT_MTD_PATCH_ROWS];
extern int gMtdPatchCount;
// Pairs {partition name, device path}, ended by a pair of NULLs.
extern const char *const grgMtdDeviceDefault[UPDT_MTD_DEVICE_PAIRS][2];
extern const char *grgMtdDevice[UPDT_MTD_DEVICE_PAIRS][2];
extern uint32_t gEraseBlockSize;

// Weighted work of the flash write (bytes erased count 5, written 1, compared 1).
extern uint64_t gProgressTotal;
extern uint64_t gProgressDone;
extern uint64_t gEraseProgressBase;

// The backup directory in the patch directory: one file "mtd_<record name>" per FIS record.
inline constexpr const char *UPDT_MTD_BACKUP_DIR = "b@ckup";
// In the backup directory while the flash does not hold a complete set (from the end of the
// backup until the write is verified or the rollback complete): a run that finds it was
// interrupted, and the backup beside it is the only good copy of the flash, from which the next
// run finishes the rollback before anything else.
inline constexpr const char *UPDT_MTD_BACKUP_MARKER = "interrupted";

// While such a marker stands, a record in this directory of root's on the root file system (it
// survives a reboot, which "/tmp" does not) names its backup directory, so that a run from any
// patch directory finds it.
inline constexpr const char *UPDT_MTD_RECORD_DIR = "/var/lib/updater";  // UPDT_RECORD_DIR
inline constexpr const char *UPDT_MTD_RECORD_NAME = "interrupted-flash";

// Device path of a partition name (case ignored) from grgMtdDevice, or NULL.
const char *SzUPDTGetDeviceByName(const char *szName);
// Index of the first FIS record of that name (case ignored), or -1.
int GetIdxByName(const char *szName, const FIS_DIR_ENTRY *fis, int count);
// 1 for the partitions that are never resized or moved, else 0.
int UPDTIsFixedPartition(const char *szName);
// The first two words of "/usr/bin/cksum FILE": checksum and size, each at most 15 characters.
int UPDTGetCksum(const char *szPath, char szCksum[16], char szSize[16]);

int UPDTInitPatchInfo(FIS_DIR_ENTRY *fis, int count);
// Moves erase blocks from rows with spare blocks to rows whose image does not fit, then
// places the rows after each other again.
int ErrUPDTAdjustPartitionSize(UPDT_PATCH_INFO *rows, int count);
int UPDTBackupOldPartition(FIS_DIR_ENTRY *fis, int count);
int UPDTDoPatch(FIS_DIR_ENTRY *fis, int count);
// Copies a file onto a device, or compares them, in chunks of bufferSize bytes.
int UPDTCopyFile(const char *szSource, const char *szDevice, int64_t expected, size_t bufferSize);
int UPDTVerifyFile(const char *szSource, const char *szDevice, int64_t expected, size_t bufferSize);
int UPDTRollBack(FIS_DIR_ENTRY *fis, int count);
// Before the FIS directory is read, by every run (a group update too): when an earlier update was
// interrupted while the flash did not hold a complete set (its marker, found through the record
// that names its backup directory or in this run's own patch directory, still fits the flash),
// puts back every partition that does not read back as its backup, writes the directory's
// partition whole from its backup and reads it back, then clears the marker and the record; a
// backup file that does not read as the digest its record holds is never written. When the backup
// is gone, the flash is judged by the record: the record is dropped when the flash holds the set it
// holds, and otherwise the run goes on only when its patch rewrites every partition that differs.
// 0 when there was nothing to finish or the run may go on; -1 (logged) when it could not be
// finished: the backup, its marker and the record stay, and the run must write nothing.
int UPDTFinishRollBack(void);
// 1 when UPDTFinishRollBack has something to look at (a record of an interrupted update, or a
// marker in this run's own backup directory), else 0. Reads no flash: a run that writes none asks
// it to know whether it must finish an earlier one first.
int UPDTRollBackPending(void);
