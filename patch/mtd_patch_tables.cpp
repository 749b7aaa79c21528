/*
 * Holds the default MTD row and device tables and the shared state a run works on: rows copied
 * from the defaults, the erase block size and progress counters.
 */
#include "mtd_patch.h"

// Every partition the MTD patch knows, in the order it is written; the run copies these rows.
const UPDT_PATCH_INFO grgMtdPatchInfoDefault[UPDT_MTD_DEFAULT_ROWS] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

// Only the first gMtdPatchCount rows are in use.
UPDT_PATCH_INFO grgMtdPatchInfo[UPDT_MTD_PATCH_ROWS];
int gMtdPatchCount;

// The null pair marks the end of the name-to-device list.
const char *const grgMtdDeviceDefault[UPDT_MTD_DEVICE_PAIRS][2] = {
    {"RedBoot", "/dev/mtd0"},
    {"zImage", "/dev/mtd1"},
    {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"},
    {"RedBoot Config", "/dev/mtd4"},
    {"FIS Directory", "/dev/mtd5"},
    {nullptr, nullptr},
};

const char *grgMtdDevice[UPDT_MTD_DEVICE_PAIRS][2];
uint32_t gEraseBlockSize;

uint64_t gProgressTotal;
uint64_t gProgressDone;
uint64_t gEraseProgressBase;
