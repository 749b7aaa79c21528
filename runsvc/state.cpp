// Run-wide state of one updater invocation.
#include "updt/state.h"

int gSupportEmmcBoot = 0;
int gIsNetworkInstall = 0;
int gGroupUpdate = 0;
// Stays "enu" unless -l gives a language.
char gszLanguage[UPDT_LANGUAGE_SIZE] = "enu";
char gszUpdaterPath[UPDT_UPDATER_PATH_SIZE] = {};
// Stays "/volume1" unless -v, -r, -g or -d replaces it.
char gszUpgradeVolume[UPDT_UPGRADE_VOLUME_SIZE] = "/volume1";
char gszPatchDir[UPDT_PATCH_DIR_SIZE] = {};
char gszDevMtdPartition[UPDT_DEV_PATH_SIZE] = {};
