#include "boot_patch.h"

// The images of the eMMC boot partition; "vendor" may be missing from a patch.
const UPDT_PATCH_INFO grgEmmcPatchInfoDefault[UPDT_EMMC_PATCH_ROWS] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};

UPDT_PATCH_INFO grgEmmcPatchInfo[UPDT_EMMC_PATCH_ROWS];
int gEmmcPatchCount;
