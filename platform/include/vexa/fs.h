#pragma once
// Mounted file systems and volumes: mount-table records, free space, mount-point
// listing and the appliance's volume paths.
#include <cstdint>

#include "vlibc/list.h"

// One mounted file system. Allocated zeroed, one heap block per record.
struct FS_INFO {
    char szMountPoint[256];  // as the caller's list spells it
    char szDevice[256];      // the mount table's device field
    uint64_t availBytes;     // f_bsize * f_bavail
    uint64_t totalBytes;     // f_bsize * f_blocks
    int32_t readOnly;        // FS_INFO_READ_ONLY or FS_INFO_READ_WRITE
    int32_t fsType;          // FS_TYPE_*
    uint64_t freeInodes;     // f_ffree
    uint64_t totalInodes;    // f_files
};

enum : int32_t {
    FS_INFO_READ_WRITE = 1,
    FS_INFO_READ_ONLY = 2,
};

// File-system type codes. 12, 15, 16 and 17 are never produced.
enum : int32_t {
    FS_TYPE_FAT = 0,
    FS_TYPE_EXT = 1,  // ext2/ext3 (and ext4 under another type name), tmpfs
    FS_TYPE_EXT4 = 2,
    FS_TYPE_BTRFS = 3,
    FS_TYPE_ZFS = 4,
    FS_TYPE_NTFS = 5,  // also FUSE
    FS_TYPE_CIFS = 6,
    FS_TYPE_HFSPLUS = 7,
    FS_TYPE_ISO9660 = 8,
    FS_TYPE_UDF = 9,
    FS_TYPE_GLUSTERFS = 10,
    FS_TYPE_UBIFS = 11,
    FS_TYPE_AUFS = 13,
    FS_TYPE_NFS = 14,
    FS_TYPE_EXFAT = 18,
};

// Type bits of a volume path.
enum : int32_t {
    VEXA_VOLUME_TYPE_INTERNAL = 0x01,  // "/volume" and digits
    VEXA_VOLUME_TYPE_X = 0x02,         // "/volumeX"
    VEXA_VOLUME_TYPE_USB = 0x04,       // "/volumeUSB"
    VEXA_VOLUME_TYPE_SATA = 0x08,      // "/volumeSATA"
    VEXA_VOLUME_TYPE_GLUSTER = 0x40,   // "/volumeGluster"
};

struct VEXA_VOLUME_INFO {
    int32_t volume;
    int32_t type;
};

struct VEXA_VOLUME_ROOT {
    char szRoot[128];
    int32_t type;
};

// Selection applied by VEXAFSPathEnum.
enum : int32_t {
    VEXA_FS_PATH_RW = 0x01,
    VEXA_FS_PATH_RO = 0x02,
};

struct VEXA_FS_PATH_FILTER {
    const char *szPrefix;  // null: no prefix test
    int32_t flags;         // VEXA_FS_PATH_RW | VEXA_FS_PATH_RO, 0 keeps every mount
};

// Records for the listed mount points, slot i for entry i (null when not mounted).
// Returns the number of filled slots, or -1. The caller frees each record with
// FSInfoFree and the array with free().
int FSInfoGetAll(VLIBC_STR_LIST *pList, FS_INFO ***prgpFSInfo);
// 1 when the path is a mount point with a record (stored in *ppFSInfo), 0 when not, -1 on failure.
int FSInfoGetByPath(const char *szPath, FS_INFO **ppFSInfo);
void FSInfoFree(FS_INFO *pFSInfo);

// Bytes free to unprivileged users on the file system holding the path; 0 on failure.
uint64_t VEXAFSGetFSAvailSize(const char *szPath);

// Appends the mount points that pass the filter (null keeps all) to *ppList. 0, or -1.
int VEXAFSPathEnum(const VEXA_FS_PATH_FILTER *pFilter, VLIBC_STR_LIST **ppList);

// 1 parsed, 0 not a supported volume path, -1 bad parameter.
int VEXAVolumePathParse(const char *szPath, VEXA_VOLUME_INFO *pInfo);
// 0 found, -1 bad parameter, no match, or a root too long for the record.
int VEXAVolumePathRootGet(const char *szPath, VEXA_VOLUME_ROOT *pRoot);

// Creates a directory with every missing directory above it. 0, or -1.
// failedAt (may be null) receives a pointer into szPath just past the component where the walk
// stopped; replaceNonDir non-zero removes a non-directory standing where a directory is needed;
// uid/gid -1 both: no chown, else the other -1 means the effective id; mode -1: 0777 under the umask.
int VEXAFSMkdirP(const char *szPath, char **failedAt, int replaceNonDir, int uid, int gid, int mode);

// Directories the run makes at fixed names to mount on or to fill (mount points shared by name
// with other processes, in /tmp or "/"). Makes sure a directory of the effective user stands at
// the name: one there is kept, a missing one is made (mode 0777 under the umask), this user's own
// leftover (a link, a file) is removed, and anything of another user (a directory with its
// content, a file, a link) is exchanged in one step with a new directory of this user's, so that
// it stays, whole and still theirs, under a fresh name beside it (logged). 0 when such a directory
// stands at the name, -1 (logged) when none could be put there.
int VEXAFSMountPointClear(const char *szPath);
// After making it: 1 when the name is a directory of the effective user, reached without a
// symbolic link at the name, else 0 (logged).
int VEXAFSMountPointIsReal(const char *szPath);
