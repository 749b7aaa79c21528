// Mount points of the mount table that pass a filter.
#include <mntent.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "vexa/fs.h"
#include "vlibc/list.h"
#include "vlibc/log.h"
#include "vlibc/scoped.h"

namespace {

bool Keep(const VEXA_FS_PATH_FILTER *pFilter, const mntent &ent)
{
    if (pFilter == nullptr) return true;
    // Over the prefix's length only: "/volume" also admits /volumeUSB1/usbshare1.
    if (pFilter->szPrefix != nullptr && strncmp(ent.mnt_dir, pFilter->szPrefix, strlen(pFilter->szPrefix)) != 0) {
        return false;
    }
    if (pFilter->flags == 0) return true;
    if ((pFilter->flags & VEXA_FS_PATH_RO) != 0 && strncmp(ent.mnt_opts, "ro", 2) == 0) return true;
    if ((pFilter->flags & VEXA_FS_PATH_RW) != 0 && strncmp(ent.mnt_opts, "rw", 2) == 0) return true;
    return false;
}

}  // namespace

int VEXAFSPathEnum(const VEXA_FS_PATH_FILTER *pFilter, VLIBC_STR_LIST **ppList)
{
    if (ppList == nullptr || *ppList == nullptr) {
        DEBUG_AT("bad parameter");
        return -1;
    }
    vlibc::UniqueMountTable table(setmntent("/proc/mounts", "r"));
    if (!table) {
        DEBUG_AT("Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    mntent ent{};
    char buffer[4096];
    while (getmntent_r(table.get(), &ent, buffer, sizeof(buffer)) != nullptr) {
        if (strcmp(ent.mnt_type, "aufs") == 0) continue;
        if (!Keep(pFilter, ent)) continue;
        // A lost entry would hide a volume from the caller's checks: fail instead.
        if (VLIBCListAppend(ppList, ent.mnt_dir) < 0) return -1;
    }
    return 0;
}
