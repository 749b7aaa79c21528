#pragma once
// The analysis of an upgrade run (may this patch be installed here?), the space checks it
// builds on, and the mount and unmount of a system root.
#include <cstdint>

#include "updt/version.h"

// The mount point of the disk's system root during a network installation.
inline constexpr const char *UPDT_DISK_ROOT = "/tmpRoot";

// 0 when the patch may be installed, else the run's result code; fills *patch.
int UPDTAnalyze(int networkInstall, UPDT_PATCH_VERSION *patch);
// 1 when the system partition can hold an extracted archive of extractSizeKB, else 0.
int UPDTCheckSysPartitionSize(int64_t extractSizeKB);
// Room for the unpacked packages of a patch (twice packageExtractSizeKB) on some internal volume
// mounted read-write; none mounted read-write at all passes, the packages then go elsewhere.
// szStep names the check in the log lines. 1 when there is room, 0 when no internal volume has
// it, -1 when the volumes could not be listed.
int UPDTCheckPackageSpace(const char *szStep, int64_t packageExtractSizeKB);
// 1 when a system partition of this many sectors is laid out to be resized, else 0.
int UPDTIsSysPartitionResizable(uint64_t sectors);
// Mounts a system partition on "/tmpRoot"; the exit status of the last command run.
int UPDTMountRootPartition(const char *device);
// Unmounts a mount point; the exit status of the unmount command.
int UPDTUmount(const char *path);

// Eligibility of a patch for an installed system: 0, or -1 with *err set to 10, 13 or 20.
int UPDTCheckVersion(const UPDT_SYSTEM_INFO *installed, const UPDT_PATCH_VERSION *patch, int networkInstall,
                     int onDisk, int *err);
// 1 when a is the later dotted version, -1 when b is, 0 when equal or either is null.
int UPDTCompareVersionString(const char *a, const char *b);
