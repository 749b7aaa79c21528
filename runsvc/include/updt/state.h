#pragma once
// Run-wide state of one updater invocation: set by the command line and the mode dispatch,
// read by the upgrade run and the boot and flash patching.

// Sizes of the run-wide buffers (terminator included).
inline constexpr int UPDT_LANGUAGE_SIZE = 8;
inline constexpr int UPDT_UPDATER_PATH_SIZE = 1024;
inline constexpr int UPDT_UPGRADE_VOLUME_SIZE = 32;
inline constexpr int UPDT_PATCH_DIR_SIZE = 256;
inline constexpr int UPDT_DEV_PATH_SIZE = 4096;
inline constexpr int UPDT_RECOVER_ROOT_SIZE = 32;

extern int gSupportEmmcBoot;     // the model boots from eMMC ("support_emmc_boot")
extern int gIsNetworkInstall;    // "/initrd" is absent: a network installation
extern int gGroupUpdate;         // -g
extern char gszLanguage[UPDT_LANGUAGE_SIZE];            // -l, "enu" by default
extern char gszUpdaterPath[UPDT_UPDATER_PATH_SIZE];     // argv[0] under -p
extern char gszUpgradeVolume[UPDT_UPGRADE_VOLUME_SIZE]; // -v, -r, -g; the patch directory under -d
extern char gszPatchDir[UPDT_PATCH_DIR_SIZE];           // absolute patch directory of an upgrade run
extern char gszDevMtdPartition[UPDT_DEV_PATH_SIZE];     // the FIS directory device of the flash update

// Flags of one invocation, kept by main and handed to the mode that needs them.
struct UPDT_OPTIONS {
  int fRecoverCheck;                         // -a
  char szRecoverRoot[UPDT_RECOVER_ROOT_SIZE];  // the root given to -a
  int fDiskCheck;                            // -d
  int fPreCheck;                             // -p
  int fPreHook;                              // -k pre
  int fPostHook;                             // -k post
  int fSmallUpdate;                          // -r
  int fFinalLetterS;                         // -s: a completed run ends with "S" instead of "R"
  int fAlwaysDecompress;                     // -x
};
