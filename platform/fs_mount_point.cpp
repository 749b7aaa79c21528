// Fixed directories the run makes and mounts on: never reached through a planted link.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vexa/fs.h"
#include "vlibc/log.h"

namespace {

const char *KindOf(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR:
        return "directory of another user";
    case S_IFLNK:
        return "symbolic link";
    case S_IFREG:
        return "file";
    case S_IFIFO:
        return "FIFO";
    case S_IFSOCK:
        return "socket";
    default:
        return "device";
    }
}

// A directory owned by this user cannot be renamed or replaced by anyone else in a sticky /tmp,
// so a name checked to hold one keeps holding it until the mount.
bool IsOwnDirectory(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

}  // namespace

int VEXAFSMountPointClear(const char *szPath)
{
    if (szPath == nullptr) {
        return -1;
    }
    struct stat st {};
    if (lstat(szPath, &st) != 0) {
        if (errno == ENOENT) {
            return 0;
        }
        ERROR_AT("cannot look at [%s] (%m)", szPath);
        return -1;
    }
    if (IsOwnDirectory(st)) {
        return 0;
    }
    const char *szKind = KindOf(st.st_mode);
    ERROR_AT("removing a %s planted at [%s] before making the directory", szKind, szPath);
    // rmdir takes only an empty directory: another user's files are never deleted.
    if ((S_ISDIR(st.st_mode) ? rmdir(szPath) : unlink(szPath)) != 0 && errno != ENOENT) {
        ERROR_AT("cannot remove the %s at [%s] (%m)", szKind, szPath);
        return -1;
    }
    return 0;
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
        ERROR_AT("a %s stands at [%s]: not used as the directory", KindOf(st.st_mode), szPath);
        return 0;
    }
    return 1;
}
