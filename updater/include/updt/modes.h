#pragma once
// The modes that main dispatches to, and the checks they build on.
#include "updt/state.h"
#include "updt/version.h"
#include "analyze.h"  // the eligibility check and the mounts of a system root

// The upgrade run: returns the run's result code.
int UPDTUpgradeRun(const char *szArgv0, const UPDT_OPTIONS *pOptions);
// -p: 0 when there is nothing to tell, else 62.
int UPDTPreCheck();
// -k: 1 runs the pre-hooks, anything else the post-hooks.
int UPDTHookRun(int fPre);
