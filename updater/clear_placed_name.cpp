// Makes room at a name of the upgrade volume that the post-action places its items at, without
// losing what the runs did not put there: nothing is followed through a link, nothing on another
// file system is entered, and what may be the user's own is moved aside, never removed.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal_post_action.h"
#include "updt.h"
#include "vlibc/log.h"
#include "vlibc/scoped.h"

namespace {

// Free names beside an item for it to step aside to: "<name>.old", then "<name>.old.1" and on.
constexpr int kAsideNames = 100;

bool IsMountPoint(int dirFd, const struct stat &dir, const char *szName, const struct stat &st)
{
    if (st.st_dev != dir.st_dev) {
        return true;
    }
    // A bind mount of the same file system keeps the device; the kernel marks its root.
    struct statx stx {};
    return statx(dirFd, szName, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &stx) == 0 &&
           (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

UPDTClearResult LeftAlone(const char *szDir, const char *szName)
{
    ERROR_AT("%s/%s is a mount point, left alone", szDir, szName);
    return UPDTClearResult::kMountPoint;
}

// rename without replacing what stands at the new name; false with errno set.
bool RenameNoReplace(int dirFd, const char *szFrom, const char *szTo)
{
    if (renameat2(dirFd, szFrom, dirFd, szTo, RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without the flag: the name is checked first (the volume's root is the
    // system's own, so nothing races this run for its names).
    struct stat st {};
    if (fstatat(dirFd, szTo, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    if (errno != ENOENT) {
        return false;
    }
    return renameat(dirFd, szFrom, dirFd, szTo) == 0;
}

UPDTClearResult MoveAside(int dirFd, const char *szDir, const char *szName)
{
    for (int i = 0; i < kAsideNames; ++i) {
        char szAside[256];
        const bool formatted = i == 0 ? UPDTFormat(szAside, "%s.old", szName)
                                      : UPDTFormat(szAside, "%s.old.%d", szName, i);
        if (!formatted) {
            break;
        }
        if (RenameNoReplace(dirFd, szName, szAside)) {
            ERROR_AT("moved %s/%s aside to %s/%s", szDir, szName, szDir, szAside);
            return UPDTClearResult::kClear;
        }
        const int err = errno;
        if (err == EBUSY) {
            return LeftAlone(szDir, szName);
        }
        if (err != EEXIST && err != ENOTEMPTY) {
            ERROR_AT("rename %s/%s to %s failed, errno=%d (%s)", szDir, szName, szAside, err, strerror(err));
            return UPDTClearResult::kFailed;
        }
    }
    ERROR_AT("no free name beside %s/%s to move it aside", szDir, szName);
    return UPDTClearResult::kFailed;
}

}  // namespace

UPDTClearResult UPDTClearPlacedName(const char *szDir, const char *szName, bool fFileIsPlaced)
{
    vlibc::UniqueFd dirFd(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat dir {};
    if (dirFd.get() < 0 || fstat(dirFd.get(), &dir) != 0) {
        const int err = errno;
        ERROR_AT("cannot open %s, errno=%d (%s)", szDir, err, strerror(err));
        return UPDTClearResult::kFailed;
    }
    struct stat st {};
    if (fstatat(dirFd.get(), szName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return UPDTClearResult::kClear;
        }
        const int err = errno;
        ERROR_AT("cannot stat %s/%s, errno=%d (%s)", szDir, szName, err, strerror(err));
        return UPDTClearResult::kFailed;
    }
    if (IsMountPoint(dirFd.get(), dir, szName, st)) {
        return LeftAlone(szDir, szName);
    }

    // A link goes by itself: what it names is never touched. A regular file at an archive's name
    // is what an earlier run left there, and the move would replace it anyway.
    if (S_ISLNK(st.st_mode) || (fFileIsPlaced && S_ISREG(st.st_mode))) {
        if (unlinkat(dirFd.get(), szName, 0) != 0) {
            const int err = errno;
            if (err == EBUSY) {
                return LeftAlone(szDir, szName);
            }
            ERROR_AT("unlink %s/%s failed, errno=%d (%s)", szDir, szName, err, strerror(err));
            return UPDTClearResult::kFailed;
        }
        ERROR_AT("removed %s %s/%s", S_ISLNK(st.st_mode) ? "the link" : "the file", szDir, szName);
        return UPDTClearResult::kClear;
    }
    // An empty directory holds nothing to lose.
    if (S_ISDIR(st.st_mode)) {
        if (unlinkat(dirFd.get(), szName, AT_REMOVEDIR) == 0) {
            ERROR_AT("removed the empty directory %s/%s", szDir, szName);
            return UPDTClearResult::kClear;
        }
        if (errno == EBUSY) {
            return LeftAlone(szDir, szName);
        }
    }
    // A directory with content (an earlier run's packages or the user's own files), or anything
    // else: it steps aside and stays, for nothing tells the runs' items from the user's.
    return MoveAside(dirFd.get(), szDir, szName);
}

bool UPDTClearVolumeNameFor(const char *szName, bool fFileIsPlaced, const char *szItem, const char *szVerbed)
{
    switch (UPDTClearPlacedName(gszUpgradeVolume, szName, fFileIsPlaced)) {
    case UPDTClearResult::kClear:
        return true;
    case UPDTClearResult::kMountPoint: {
        char szLine[512];
        std::snprintf(szLine, sizeof szLine, "%s/%s is a mount point: %s is not %s there", gszUpgradeVolume, szName,
                      szItem, szVerbed);
        ERROR_AT("%s", szLine);
        UPDTLogWrite(szLine);
        return false;
    }
    case UPDTClearResult::kFailed:
        break;
    }
    return false;
}
