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
