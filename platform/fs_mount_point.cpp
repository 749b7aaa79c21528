// Fixed directories the run makes and mounts on: never reached through a planted link, and never
// kept from the run by what another user put at the name.
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vexa/fs.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

namespace {

// Made with the mode mkdir -p gives (under the process's umask).
constexpr mode_t kMode = 0777;
// Judgements of the name before giving up on one that keeps changing.
constexpr int kAttempts = 8;

// A directory owned by this user cannot be renamed or replaced by anyone else in a sticky /tmp,
// so a name checked to hold one keeps holding it until the mount.
bool IsOwnDirectory(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// A directory of this user's own under a fresh name beside szPath, with the mode mkdir gives, is
// exchanged with what stands at szPath in one step: the name is never free for anyone to take, and
// what stood there keeps its content and owner under the fresh name (szAside). The exchange is
// refused on a mount point (EBUSY), which stays. -1 with errno set; EEXIST or ENOENT when the name
// changed before the exchange.
int SwapInOwnDirectory(const char *szPath, char *szAside, size_t size)
{
    const int n = snprintf(szAside, size, "%s.XXXXXX", szPath);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (mkdtemp(szAside) == nullptr) {
        return -1;
    }
    const mode_t mask = umask(0);
    umask(mask);
    if (chmod(szAside, kMode & ~mask) == 0 && renameat2(AT_FDCWD, szAside, AT_FDCWD, szPath, RENAME_EXCHANGE) == 0) {
        return 0;
    }
    int err = errno;
    if (rmdir(szAside) != 0) {
        ERROR_AT("cannot remove [%s] (%m)", szAside);
    }
    if (err != EINVAL && err != ENOSYS) {
        errno = err;
        return -1;
    }
    // A kernel or file system without the exchange: what stands there steps aside first and the
    // directory is made after, and a name taken in between is judged again by the caller.
    if (VLIBCFileMoveAside(szPath, szAside, size) != 0) {
        return -1;
    }
    if (mkdir(szPath, kMode) != 0) {
        err = errno;
        ERROR_AT("moved what stood at [%s] aside to [%s], but the directory was not made (%m)", szPath, szAside);
        errno = err;
        return -1;
    }
    return 0;
}

}  // namespace

int VEXAFSMountPointClear(const char *szPath)
{
    if (szPath == nullptr) {
        return -1;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        // Another user's mount at the name hides what stands there and cannot be moved: detached
        // first, what it covered is then judged like anything else another user put there.
        VLIBCFileDetachOthersMount(szPath);
        struct stat st {};
        if (lstat(szPath, &st) != 0) {
            if (errno != ENOENT) {
                ERROR_AT("cannot look at [%s] (%m)", szPath);
                return -1;
            }
            // Made here, not left to the caller: a name found free can be taken by anyone in /tmp
            // before the caller's mkdir, which would then accept what it found.
            if (mkdir(szPath, kMode) == 0) {
                return 0;
            }
            if (errno != EEXIST) {
                ERROR_AT("cannot make the directory [%s] (%m)", szPath);
                return -1;
            }
            continue;
        }
        if (IsOwnDirectory(st)) {
            return 0;
        }
        const char *szKind = VLIBCFileKindName(st.st_mode);
        if (st.st_uid == geteuid()) {
            // This user's own leftover (a link, a file): nothing of anyone else's goes.
            ERROR_AT("removing a %s planted at [%s] before making the directory", szKind, szPath);
            if (unlink(szPath) != 0 && errno != ENOENT) {
                ERROR_AT("cannot remove the %s at [%s] (%m)", szKind, szPath);
                return -1;
            }
            continue;
        }
        // Another user's entry, a directory with all it holds or anything else: other processes
        // find the mount point by its name, so the name stays and what stands there steps aside.
        char szAside[PATH_MAX];
        if (SwapInOwnDirectory(szPath, szAside, sizeof szAside) != 0) {
            if (errno == EEXIST || errno == ENOENT) {
                continue;   // the name changed meanwhile: judge it again
            }
            ERROR_AT("cannot move another user's %s (uid %u) at [%s] aside (%m)", szKind,
                     static_cast<unsigned>(st.st_uid), szPath);
            return -1;
        }
        ERROR_AT("moved another user's %s (uid %u) at [%s] aside to [%s], still theirs", szKind,
                 static_cast<unsigned>(st.st_uid), szPath, szAside);
        return 0;
    }
    ERROR_AT("[%s] keeps changing, no directory made there", szPath);
    return -1;
}

int VEXAFSMountPointIsReal(const char *szPath)
{
    if (szPath == nullptr) {
        return 0;
    }
    struct stat st {};
    if (lstat(szPath, &st) != 0) {
        ERROR_AT("directory [%s] is missing (%m)", szPath);
        return 0;
    }
    if (!IsOwnDirectory(st)) {
        ERROR_AT("a %s of uid %u stands at [%s]: not used as the directory", VLIBCFileKindName(st.st_mode),
                 static_cast<unsigned>(st.st_uid), szPath);
        return 0;
    }
    return 1;
}
