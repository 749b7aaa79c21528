#pragma once
// The modes that main dispatches to, and the checks they build on.
#include "updt/state.h"
#include "updt/version.h"

// The upgrade run: returns the run's result code.
int UPDTUpgradeRun(const char *szArgv0, const UPDT_OPTIONS *pOptions);
// -p: 0 when there is nothing to tell, else 62.
int UPDTPreCheck();
// -k: 1 runs the pre-hooks, anything else the post-hooks.
int UPDTHookRun(int fPre);
// Eligibility of a patch for an installed system.
int UPDTCheckVersion(const UPDT_SYSTEM_INFO *pInstalled, const UPDT_PATCH_VERSION *pPatch, int networkInstall,
                     int onDisk, int *pErr);
// Mount a system partition on "/tmpRoot"; exit status of the last command.
int UPDTMountRootPartition(const char *szDevice);
// Unmount a mount point; exit status of the unmount command.
int UPDTUmount(const char *szPath);
