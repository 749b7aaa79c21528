#pragma once
// Operations and records that other branches of this project provide. Until they land, the
// declarations live here and updater/pending.cpp gives failing link-time stand-ins.
// Remove each one when its real header and unit arrive.
#include <cstdint>

// Mounted file systems (platform).
struct FS_INFO {
  char szMountPoint[256];
  char szDevice[256];
  uint64_t availBytes;
  uint64_t totalBytes;
  int32_t readOnly;
  int32_t fsType;
  uint64_t freeInodes;
  uint64_t totalInodes;
};
int FSInfoGetByPath(const char *path, FS_INFO **out);
void FSInfoFree(FS_INFO *info);

// Version records (updater).
struct UPDT_SYSTEM_INFO {
  int32_t majorversion;
  int32_t minorversion;
  int32_t versioncode;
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
  int64_t extractsize;
  int64_t packageextractsize;
  int64_t indexdbextractsize;
  int64_t vexahdpackimgextractsize;
};
int UPDTGetSystemInfo(const char *root, UPDT_SYSTEM_INFO *info, int *err);
int UPDTGetPatchVersion(const char *dir, UPDT_PATCH_VERSION *version, int *err);

// Status files (updater).
int UPDTSetProgress(int letter, int value);
void UPDTLogWrite(const char *message);

// Checksum-list verification of a boot partition or recover patch (patch).
int VEXABootVerifyPatch(const char *directory);
