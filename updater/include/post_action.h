#pragma once
// The post-action of an upgrade run: recover patch, root archive, packages.
#include "pending.h"

// 0, or the run's result code (61 recover patch on a dual-head system, 26 placement).
int UPDTPostAction(const UPDT_PATCH_VERSION *patch);
// Removes what the placement put on the upgrade volume.
void UPDTRemoveUpgradeFiles();
