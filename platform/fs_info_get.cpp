// Mount-table records for a list of mount points, or for one.
#include <mntent.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "vexa/fs.h"
#include "vlibc/error.h"
#include "vlibc/list.h"
#include "vlibc/log.h"
#include "vlibc/scoped.h"

namespace {

struct RecordFree {
    void operator()(FS_INFO *p) const { FSInfoFree(p); }
};
using Record = std::unique_ptr<FS_INFO, RecordFree>;

// Owns the slot array and its records until it is handed to the caller.
struct Slots {
    FS_INFO **rgp = nullptr;
    int count = 0;
    ~Slots()
    {
        if (rgp == nullptr) return;
        for (int i = 0; i < count; ++i) FSInfoFree(rgp[i]);
        free(rgp);
    }
    FS_INFO **Release() { return std::exchange(rgp, nullptr); }
};

// Frees the list it holds; appends may move the list, so they go through &p.
struct ListHolder {
    VLIBC_STR_LIST *p;
    ~ListHolder() { VLIBCListFree(p); }
};

void CopyCut(char (&dst)[256], const char *src)
{
    std::string_view text(src);
    text = text.substr(0, sizeof(dst) - 1);
    memcpy(dst, text.data(), text.size());
    dst[text.size()] = '\0';
}

int32_t ReadOnlyMark(const char *szOpts)
{
    if (strncmp(szOpts, "ro", 2) == 0 || strstr(szOpts, "corrupt") != nullptr) return FS_INFO_READ_ONLY;
    return FS_INFO_READ_WRITE;
}

// -1 when the mount type name does not decide.
int32_t TypeByName(const char *szType)
{
    if (strcmp(szType, "ext4") == 0) return FS_TYPE_EXT4;
    if (strcmp(szType, "fuse.glusterfs") == 0) return FS_TYPE_GLUSTERFS;
    return -1;
}

struct MagicRow {
    uint32_t magic;
    int32_t type;
};
constexpr MagicRow kMagicTable[] = {
    {0x4D44, FS_TYPE_FAT},      {0xEF53, FS_TYPE_EXT},      {0x01021994, FS_TYPE_EXT},   {0x9123683E, FS_TYPE_BTRFS},
    {0x2FC12FC1, FS_TYPE_ZFS},  {0x5346544E, FS_TYPE_NTFS}, {0x65735546, FS_TYPE_NTFS},  {0xFF534D42, FS_TYPE_CIFS},
    {0x482B, FS_TYPE_HFSPLUS},  {0x9660, FS_TYPE_ISO9660},  {0x15013346, FS_TYPE_UDF},   {0x24051905, FS_TYPE_UBIFS},
    {0x61756673, FS_TYPE_AUFS}, {0x6969, FS_TYPE_NFS},      {0x2011BAB0, FS_TYPE_EXFAT},
};

// -1 for a file system outside the table.
int32_t TypeByMagic(uint32_t fType)
{
    for (const MagicRow &row : kMagicTable) {
        if (fType == row.magic) return row.type;
    }
    return -1;
}

// The record of one mount entry, or null when it cannot be statfs'd or its type is
// outside the table.
Record MakeRecord(const char *szMountPoint, const mntent &ent, bool &outOfMemory)
{
    Record rec(static_cast<FS_INFO *>(calloc(1, sizeof(FS_INFO))));
    if (!rec) {
        ERROR_AT("Failed to calloc for %s", szMountPoint);
        VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        outOfMemory = true;
        return nullptr;
    }
    CopyCut(rec->szMountPoint, szMountPoint);
    CopyCut(rec->szDevice, ent.mnt_fsname);
    rec->readOnly = ReadOnlyMark(ent.mnt_opts);
    int32_t type = TypeByName(ent.mnt_type);

    struct statfs64 st {};
    if (statfs64(szMountPoint, &st) != 0) {
        ERROR_AT("Failed to statfs %s", szMountPoint);
        return nullptr;
    }
    const uint64_t blockSize = static_cast<uint64_t>(st.f_bsize);
    rec->availBytes = blockSize * static_cast<uint64_t>(st.f_bavail);
    rec->totalBytes = blockSize * static_cast<uint64_t>(st.f_blocks);
    rec->freeInodes = st.f_ffree;
    rec->totalInodes = st.f_files;
    if (type < 0) type = TypeByMagic(static_cast<uint32_t>(st.f_type));
    if (type < 0) return nullptr;
    rec->fsType = type;
    return rec;
}

}  // namespace

int FSInfoGetAll(VLIBC_STR_LIST *pList, FS_INFO ***prgpFSInfo)
{
    if (pList == nullptr || prgpFSInfo == nullptr) {
        ERROR_AT("null input found in FSInfoGetAll()");
        if (prgpFSInfo != nullptr) *prgpFSInfo = nullptr;
        return -1;
    }
    vlibc::UniqueMountTable table(setmntent("/proc/mounts", "r"));
    if (!table) {
        ERROR_AT("Failed to open /proc/mounts, errno=%m");
        *prgpFSInfo = nullptr;
        return -1;
    }
    Slots slots;
    slots.count = pList->count;
    // calloc(0) may give null; one spare slot keeps an empty list from looking like a failure.
    slots.rgp = static_cast<FS_INFO **>(calloc(slots.count > 0 ? slots.count : 1, sizeof(FS_INFO *)));
    if (slots.rgp == nullptr) {
        ERROR_AT("Failed to calloc for FS_INFO pointer array");
        VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        *prgpFSInfo = nullptr;
        return -1;
    }

    // The search resumes where the last match was, so a table that lists the wanted
    // mount points in the list's order costs one comparison per entry.
    int position = 0;
    mntent ent{};
    char buffer[4096];
    while (slots.count > 0 && getmntent_r(table.get(), &ent, buffer, sizeof(buffer)) != nullptr) {
        if (strcmp(ent.mnt_type, "aufs") == 0) continue;
        int match = -1;
        for (int tries = 0; tries < slots.count; ++tries) {
            if (strcmp(ent.mnt_dir, VLIBCListGet(pList, position)) == 0) {
                match = position;
                break;
            }
            position = (position + 1) % slots.count;
        }
        if (match < 0) continue;

        bool outOfMemory = false;
        Record rec = MakeRecord(VLIBCListGet(pList, match), ent, outOfMemory);
        if (outOfMemory) {
            *prgpFSInfo = nullptr;
            return -1;
        }
        // A later listing of the same mount point (mounted over) replaces the earlier one.
        FSInfoFree(slots.rgp[match]);
        slots.rgp[match] = rec.release();
    }

    int filled = 0;
    for (int i = 0; i < slots.count; ++i) filled += slots.rgp[i] != nullptr ? 1 : 0;
    *prgpFSInfo = slots.Release();
    return filled;
}

int FSInfoGetByPath(const char *szPath, FS_INFO **ppFSInfo)
{
    if (szPath == nullptr || ppFSInfo == nullptr) {
        ERROR_AT("bad parameter");
        return -1;
    }
    ListHolder list{VLIBCListAlloc(1024)};
    if (list.p == nullptr) return -1;
    if (VLIBCListAppend(&list.p, szPath) < 0) return -1;

    FS_INFO **rgpFSInfo = nullptr;
    const int result = FSInfoGetAll(list.p, &rgpFSInfo);
    if (rgpFSInfo != nullptr) {
        *ppFSInfo = rgpFSInfo[0];
        free(rgpFSInfo);
    } else {
        ERROR_AT("FSInfoGetAll(): rgpFSInfo is NULL");
    }
    return result;
}

void FSInfoFree(FS_INFO *pFSInfo)
{
    free(pFSInfo);
}
