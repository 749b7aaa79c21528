#pragma once
// Version records of an installed system and of a patch directory.
#include <cstdint>

struct UPDT_SYSTEM_INFO {
  int32_t majorversion;
  int32_t minorversion;
  int32_t versioncode;  // majorversion * 100 + minorversion % 100
  int32_t buildnumber;
  int32_t buildphase;
  char productversion[33];
  char unique[129];
  char os_name[9];
};

struct UPDT_PATCH_VERSION {
  char unique[129];
  char productversion[33];
  int32_t majorversion;
  int32_t minorversion;
  int32_t buildphase;
  int32_t buildnumber;
  int32_t versioncode;
  int64_t extractsize;               // KB
  int64_t packageextractsize;        // KB
  int64_t indexdbextractsize;        // KB
  int64_t vexahdpackimgextractsize;  // KB
};

// Result codes of the two readers (shared with the run's table of result codes).
enum : int {
  UPDT_ERR_SYSTEM_VERSION = 6,
  UPDT_ERR_PATCH_VERSION = 7,
  UPDT_ERR_SYSTEM_UNIQUE = 8,
  UPDT_ERR_PATCH_UNIQUE = 9,
};

int UPDTGetSystemInfo(const char *szRoot, UPDT_SYSTEM_INFO *pInfo, int *pErr);
int UPDTGetPatchVersion(const char *szDir, UPDT_PATCH_VERSION *pVersion, int *pErr);
