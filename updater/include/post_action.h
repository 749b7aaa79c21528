#pragma once
// The post-action of an upgrade run: recover patch, root archive, packages.
#include "updt/version.h"

// 0, or the run's result code (61 recover patch on a dual-head system, 26 placement).
// alwaysDecompress: -x.
int UPDTPostAction(const UPDT_PATCH_VERSION *patch, int alwaysDecompress);
// Removes what the placement put on the upgrade volume.
void UPDTRemoveUpgradeFiles();
