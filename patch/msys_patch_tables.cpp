#include "msys_patch.h"

// The eight partitions in device order: "/dev/mtd0" first.
const UPDT_PATCH_INFO grgMSysPatchInfoDefault[UPDT_MSYS_PARTITIONS] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
    {"Reserved1", "Reserved1", 0, 0, 0, 0, 0, 0, 1},
    {"Reserved2", "Reserved2", 0, 0, 0, 0, 0, 0, 1},
};
