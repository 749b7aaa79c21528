#pragma once
// The upgrade run: what the updater does when no other mode is asked for.
#include "pending.h"

// Run-wide state and options of the invocation, set by main before the run.
// (Declared here until the entry's own header provides them.)
extern int gSupportEmmcBoot;          // boots from eMMC
extern int gIsNetworkInstall;         // "/initrd" absent
extern int gGroupUpdate;              // -g
extern char gszUpgradeVolume[32];     // -v, -r, -g
extern char gszPatchDir[256];         // set by the run: the patch directory, absolute
extern char gszDevMtdPartition[256];  // set by the run: the FIS directory device
extern int gSmallUpdate;              // -r
extern int gFinalLetterS;             // -s: a completed run ends with "S" instead of "R"
extern int gAlwaysDecompress;         // -x

// Runs one upgrade from the patch directory named by argv[0] (or "upd@te" on the upgrade
// volume when argv[0] holds no "/"); returns the run's result code (result_codes.h).
int UPDTUpgradeRun(const char *szArgv0);

// Removes "nvo-upgrade" from the custom list of every add-on package service. Failures are
// logged only.
void UPDTResetCustomList();
