#pragma once
// The post-action of an upgrade run: recover patch, root archive, packages.
#include "updt/version.h"

// 0, or the run's result code (61 recover patch on a dual-head system, 26 placement).
// alwaysDecompress: -x.
int UPDTPostAction(const UPDT_PATCH_VERSION *patch, int alwaysDecompress);
// Removes what the placement put on the upgrade volume.
void UPDTRemoveUpgradeFiles();
// Settles an earlier recover patch that an interrupted run set aside on the upgrade volume to make
// room: put back at its place on the system partition, or dropped once a recover patch stands there.
// Nothing to do (and nothing mounted) when no run set one aside.
void UPDTRecoverPatchFinish();
