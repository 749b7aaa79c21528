#pragma once
// The eMMC boot-partition image patch: init, backup, install, verify and restore over the eMMC table.
#include "mtd_patch.h"

inline constexpr int UPDT_EMMC_PATCH_ROWS = 3;

extern const UPDT_PATCH_INFO grgEmmcPatchInfoDefault[UPDT_EMMC_PATCH_ROWS];
extern UPDT_PATCH_INFO grgEmmcPatchInfo[UPDT_EMMC_PATCH_ROWS];
extern int gEmmcPatchCount;

int VEXABootInitPatch(UPDT_PATCH_INFO *rows, int count);
int VEXABootBackupPatch(UPDT_PATCH_INFO *rows, int count);
// What VEXABootBackupPatch records, without its backup (a group update takes none): the record of
// the files the install writes, as they read now, naming the upgrade volume's backup directory,
// from which an earlier run's copies of those files are removed. 0, or -1 (logged) with nothing
// written to the partition.
int VEXABootRecordPatch(UPDT_PATCH_INFO *rows, int count);
int VEXABootInstallPatch(UPDT_PATCH_INFO *rows, int count, int smallUpdate);
// Verifies a directory against its own "checksum.vexa": 0 when it matches, else -1.
int VEXABootVerifyPatch(const char *szDirectory);
int VEXABootRestorePatch(UPDT_PATCH_INFO *rows, int count);

// An update of the boot partition (mounted) cut off inside its install or its restore, found by
// its record whatever the patch directory, is finished first: 0 when none is pending or it is
// finished, -1 (logged) when it cannot be, and then nothing was written and its backup and record
// stay. rows and count: this run's table (none for a run that writes no images), whose images
// may stand in for files that have no backup; smallUpdate: the run keeps the partition's list.
int VEXABootFinishRestore(const UPDT_PATCH_INFO *rows, int count, int smallUpdate);
// Whether such an update's record stands (1) or not (0); nothing is mounted or judged.
int VEXABootRestorePending(void);
