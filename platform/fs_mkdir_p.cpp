// Creates a directory path component by component, with a chosen mode and owner.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal_arg.h"
#include "vexa/fs.h"
#include "vlibc/error.h"
#include "vlibc/scoped.h"

namespace {

// Sets the umask to 0 while an explicit mode is wanted, so created directories get exactly it.
class UmaskGuard {
public:
    // old_ holds the previous mask only when active. An inactive guard never calls umask.
    explicit UmaskGuard(bool active) : active_(active), old_(active ? umask(0) : 0) {}
    ~UmaskGuard()
    {
        if (active_) {
            umask(old_);
        }
    }
    UmaskGuard(const UmaskGuard &) = delete;
    UmaskGuard &operator=(const UmaskGuard &) = delete;

private:
    bool active_;
    mode_t old_;
};

// stat follows links, so a link to a directory counts as a directory.
bool IsDirectory(const char *szPath)
{
    struct stat st {};
    return stat(szPath, &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Walks a writable copy of the path. Each '/' is cut to '\0' in turn, so base names the prefix up
// to the current component. Missing prefixes are made. A non-directory in the way is unlinked only
// when replaceNonDir is set. Returns 0, or -1 with errno and the VLIBC error set.
int VEXAFSMkdirP(const char *szPath, char **failedAt, int replaceNonDir, int uid, int gid, int mode)
{
    if (szPath == nullptr) {
        VEXA_ARG_FAILED("((void *)0) != szPath");
        return -1;
    }
    if (*szPath == '\0') {
        VEXA_ARG_FAILED("0 != *szPath");
        return -1;
    }
    vlibc::UniqueMalloc<char> copy(strdup(szPath));
    if (!copy) {
        VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }

    // -1 for either id stands for the effective one, and chown runs only if at least one id is
    // given. For example, uid 1000 with gid -1 gives chown(base, 1000, getegid()).
    const bool setOwner = uid != -1 || gid != -1;
    const uid_t owner = uid == -1 ? geteuid() : static_cast<uid_t>(uid);
    const gid_t group = gid == -1 ? getegid() : static_cast<gid_t>(gid);
    // Mode -1 gives 0777 under the current umask. Any other mode is applied exactly, because the
    // guard zeroes the umask.
    const mode_t dirMode = mode == -1 ? 0777 : static_cast<mode_t>(mode);
    UmaskGuard umaskGuard(mode != -1);

    char *const base = copy.get();
    char *component = base;
    if (*component == '/') {
        ++component;  // the leading "/" belongs to the first component
    }
    char *end = component;
    int result = 0;
    int savedErrno = errno;
    // A path of just "/" skips the loop and succeeds.
    if (*component != '\0') {
        for (;;) {
            end = std::strchr(component, '/');
            if (end == nullptr) {
                end = component + std::strlen(component);
            }
            const char ender = *end;
            *end = '\0';
            // A trailing slash makes the component last. "/a/b/" stops after "/a/b" instead of
            // trying an empty name.
            const bool last = ender == '\0' || end[1] == '\0';

            struct stat st {};
            bool exists = false;
            if (stat(base, &st) == 0) {
                exists = true;
                if (!S_ISDIR(st.st_mode)) {
                    if (!replaceNonDir) {
                        // EEXIST when the final component is not a directory, ENOTDIR when an
                        // intermediate one is not.
                        errno = last ? EEXIST : ENOTDIR;
                        VLIBC_ERROR_SET(last ? VLIBC_ERR_NOT_DIRECTORY : VLIBC_ERR_PATH_COMPONENT);
                        result = -1;
                    } else if (unlink(base) != 0) {
                        VLIBC_ERROR_SET(VLIBC_ERR_MKDIR);
                        result = -1;
                    } else {
                        exists = false;
                    }
                }
            }
            if (result == 0 && !exists) {
                if (mkdir(base, dirMode) == 0) {
                    if (setOwner && chown(base, owner, group) != 0) {
                        // Ownership is best effort: the directory itself is in place.
                    }
                } else if (!(errno == EEXIST && IsDirectory(base))) {
                    VLIBC_ERROR_SET(VLIBC_ERR_MKDIR);
                    result = -1;
                }
            }
            if (result != 0) {
                savedErrno = errno;
                *end = ender;
                break;
            }
            *end = ender;
            if (last) {
                break;
            }
            component = end + 1;
        }
    }
    // Points into the caller's string at the end of the last component tried. On failure at "/a"
    // in "/a/b", it points to "/b".
    if (failedAt != nullptr) {
        *failedAt = const_cast<char *>(szPath) + (end - base);
    }
    if (result != 0) {
        errno = savedErrno;
    }
    return result;
}
