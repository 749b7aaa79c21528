#pragma once
// Analysis of an upgrade run.
#include "updt/version.h"

// 0 when the patch may be installed, else the run's result code; fills *patch.
int UPDTAnalyze(int networkInstall, UPDT_PATCH_VERSION *patch);
