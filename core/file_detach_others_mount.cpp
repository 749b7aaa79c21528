// Detaches what another user mounted at a name in a shared directory. Through the setuid FUSE
// helper a local user may mount a file system of their own on any file or directory they own in
// /tmp, under a name the system uses: without allow_other nobody else, root included, can look at
// it, and root can neither rename nor remove a mount point, but it can detach the mount.
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/scoped.h"

namespace {

// Mounts detached at one name before giving up on a user who keeps mounting there again.
constexpr int kAttempts = 8;

// The directory holding szPath: its text up to the last slash.
bool DirectoryOf(const char *szPath, char *szDir, size_t size)
{
    const char *slash = strrchr(szPath, '/');
    int n = 0;
    if (slash == nullptr) {
        n = snprintf(szDir, size, ".");
    } else if (slash == szPath) {
        n = snprintf(szDir, size, "/");
    } else {
        n = snprintf(szDir, size, "%.*s", static_cast<int>(slash - szPath), szPath);
    }
    return n >= 0 && static_cast<size_t>(n) < size;
}

// Who mounted the file system of device dev, when the kernel records it: a FUSE mount carries
// its user in the option "user_id=". -1 for any other file system (only root mounts those here),
// -2 when the mount table cannot be read or does not show it.
long MounterOf(dev_t dev)
{
    const vlibc::UniqueFile table(fopen("/proc/self/mountinfo", "re"));
    if (!table) {
        return -2;
    }
    char szDev[32];
    snprintf(szDev, sizeof szDev, "%u:%u", major(dev), minor(dev));
    char *line = nullptr;
    size_t capacity = 0;
    long mounter = -2;
    // "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS"
    while (getline(&line, &capacity, table.get()) > 0) {
        std::string_view text(line);
        size_t field = 0;
        size_t start = 0;
        std::string_view device;
        for (; field < 3 && start != std::string_view::npos; ++field) {
            const size_t end = text.find(' ', start);
            if (field == 2 && end != std::string_view::npos) {
                device = text.substr(start, end - start);
            }
            start = end == std::string_view::npos ? end : end + 1;
        }
        const size_t dash = text.find(" - ");
        if (device != szDev || dash == std::string_view::npos) {
            continue;
        }
        std::string_view rest = text.substr(dash + 3);
        const std::string_view type = rest.substr(0, rest.find(' '));
        if (type != "fuse" && type != "fuseblk" && !type.starts_with("fuse.")) {
            mounter = -1;
            break;
        }
        const size_t options = rest.rfind(' ');
        rest = options == std::string_view::npos ? std::string_view() : rest.substr(options + 1);
        const size_t user = rest.find("user_id=");
        if (user != std::string_view::npos && (user == 0 || rest[user - 1] == ',')) {
            // The line's own text goes on to its end: the number stops at the next comma or the
            // line feed.
            mounter = strtol(rest.data() + user + 8, nullptr, 10);
        }
        break;
    }
    free(line);
    return mounter;
}

// Why what stands at szPath is another user's mount, written into szWhy; false when it is not
// (nothing there, an ordinary entry, or a mount of the caller's own).
bool IsOthersMount(const char *szPath, char *szWhy, size_t size)
{
    char szDir[PATH_MAX];
    struct stat dir {};
    if (!DirectoryOf(szPath, szDir, sizeof szDir) || lstat(szDir, &dir) != 0 || access(szDir, X_OK) != 0) {
        return false;
    }
    struct stat st {};
    if (lstat(szPath, &st) != 0) {
        // The directory may be searched, so only a file system that refuses the caller (another
        // user's FUSE mount without allow_other) answers EACCES, and only a FUSE mount whose
        // server has ended, which serves nobody, ENOTCONN.
        const int err = errno;
        if (err != EACCES && err != ENOTCONN) {
            return false;
        }
        snprintf(szWhy, size, "it cannot be looked at (%s)", strerror(err));
        return true;
    }
    if (st.st_dev == dir.st_dev) {
        return false;
    }
    const long mounter = MounterOf(st.st_dev);
    if (mounter >= 0 && static_cast<uid_t>(mounter) != geteuid()) {
        snprintf(szWhy, size, "a FUSE file system of uid %ld on another device than %s", mounter, szDir);
        return true;
    }
    // Where the mount table does not tell, only the owner shown does.
    if (mounter == -2 && st.st_uid != geteuid()) {
        snprintf(szWhy, size, "a file system on another device than %s, its root of uid %u", szDir,
                 static_cast<unsigned>(st.st_uid));
        return true;
    }
    return false;
}

}  // namespace

int VLIBCFileDetachOthersMount(const char *szPath)
{
    if (szPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        char szWhy[PATH_MAX + 128];
        if (!IsOthersMount(szPath, szWhy, sizeof szWhy)) {
            return 0;
        }
        // Detached, not unmounted: the user's server may hold it busy. Whatever the name shows now
        // is not followed into.
        if (umount2(szPath, MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
            const int err = errno;
            // No mount point after all (a refusal of another kind): nothing to detach.
            if (err == EINVAL) {
                return 0;
            }
            ERROR_AT("cannot detach another user's mount at %s: %s (%m)", szPath, szWhy);
            errno = err;
            return -1;
        }
        ERROR_AT("detached another user's mount at %s: %s", szPath, szWhy);
    }
    ERROR_AT("another user keeps mounting at %s: %d mounts detached, left as it is", szPath, kAttempts);
    errno = EBUSY;
    return -1;
}
