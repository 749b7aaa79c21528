#pragma once
// The eMMC boot-partition image patch: init, backup, install, verify and restore over the eMMC table.
#include "mtd_patch.h"

inline constexpr int UPDT_EMMC_PATCH_ROWS = 3;

extern const UPDT_PATCH_INFO grgEmmcPatchInfoDefault[UPDT_EMMC_PATCH_ROWS];
extern UPDT_PATCH_INFO grgEmmcPatchInfo[UPDT_EMMC_PATCH_ROWS];
extern int gEmmcPatchCount;

int VEXABootInitPatch(UPDT_PATCH_INFO *rows, int count);
int VEXABootBackupPatch(UPDT_PATCH_INFO *rows, int count);
int VEXABootInstallPatch(UPDT_PATCH_INFO *rows, int count, int smallUpdate);
// Verifies a directory against its own "checksum.vexa": 0 when it matches, else -1.
int VEXABootVerifyPatch(const char *szDirectory);
int VEXABootRestorePatch(UPDT_PATCH_INFO *rows, int count);
