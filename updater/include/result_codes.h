#pragma once
// Result codes of every mode of the updater. The process exit status is the low eight bits of
// the result (-1 becomes 255). Several causes share one number; each keeps its own name.

inline constexpr int UPDT_RESULT_OK = 0;                   // completed run, passed check, -h, -k post
inline constexpr int UPDT_RESULT_REJECTED = -1;            // rejected option, -d outside a network install, -a failed
inline constexpr int UPDT_RESULT_CWD_OPEN = 1;             // working directory cannot be opened
inline constexpr int UPDT_RESULT_CWD_RETURN = 2;           // return to the saved directory failed
inline constexpr int UPDT_RESULT_CHDIR = 3;                // patch directory cannot be entered
inline constexpr int UPDT_RESULT_PATCH_OWNER = 4;          // patch writable by, or owned by, another user than root
inline constexpr int UPDT_RESULT_MOUNT_ROOT = 5;           // system device not mountable on "/tmpRoot"
inline constexpr int UPDT_RESULT_SYSTEM_VERSION = 6;       // installed system's "VERSION" keys missing or malformed
inline constexpr int UPDT_RESULT_PATCH_VERSION = 7;        // patch "VERSION" missing, unreadable or lacking a key
inline constexpr int UPDT_RESULT_SYSTEM_MODEL = 8;         // model string missing in the capability file
inline constexpr int UPDT_RESULT_PATCH_MODEL = 9;          // model string missing in the patch "VERSION"
inline constexpr int UPDT_RESULT_BUILD_NOT_NEWER = 10;     // patch build not newer than the installed build
inline constexpr int UPDT_RESULT_RUN_LOCKED = 11;          // another run holds the run lock (or it cannot be taken)
inline constexpr int UPDT_RESULT_MODEL_MISMATCH = 12;      // model strings differ
inline constexpr int UPDT_RESULT_VERSION_TOO_LOW = 13;     // major version below 2
inline constexpr int UPDT_RESULT_LIST_ALLOC = 13;          // a list cannot be allocated (eligibility check)
inline constexpr int UPDT_RESULT_BACKUP = 15;              // eMMC image or MTD partition backup failed
inline constexpr int UPDT_RESULT_NO_SPACE = 16;            // system partition or internal volume too small
inline constexpr int UPDT_RESULT_EMMC_INSTALL = 16;        // eMMC install failed, or an interrupted one not finished
inline constexpr int UPDT_RESULT_FIS_UNREADABLE = 18;      // FIS directory unreadable
inline constexpr int UPDT_RESULT_PATCH_SETUP = 19;         // boot-loader script not run; patch table not set up
inline constexpr int UPDT_RESULT_INSTALLED_TOO_OLD = 20;   // installed build too old or incompatible package enabled
inline constexpr int UPDT_RESULT_FLASH_WRITE = 20;         // MTD write failed (rollback)
inline constexpr int UPDT_RESULT_EMMC_VERIFY = 21;         // eMMC images failed verification
inline constexpr int UPDT_RESULT_FIS_ALLOC = 21;           // FIS buffer not allocated
inline constexpr int UPDT_RESULT_MTD_BUFFER = 23;          // kernel refused to allocate or release the MTD buffer
inline constexpr int UPDT_RESULT_PLACEMENT = 26;           // root archive or its checksum line not placed (rollback)
inline constexpr int UPDT_RESULT_RECOVER_PATCH = 61;       // recover patch failed on a dual-head system (rollback)
inline constexpr int UPDT_RESULT_PRECHECK = 62;            // -p: a reason to show, build too old, or pre-check failed
// -k pre: the exit status of the first failing hard pre-hook is the result.
