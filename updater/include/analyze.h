#pragma once
// Analysis of an upgrade run and the mounts of a system root.
#include "pending.h"

// 0 when the patch may be installed, else the run's result code; fills *patch.
int UPDTAnalyze(int networkInstall, UPDT_PATCH_VERSION *patch);
// Unmounts a mount point; the exit status of the unmount command.
int UPDTUmount(const char *path);
