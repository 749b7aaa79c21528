// Decides whether a symbolic link at a path may be followed, by the rule the kernel applies
// when protected_symlinks is on. The rule is applied here whatever the machine's setting.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "vlibc/file.h"
#include "vlibc/log.h"

namespace {

// The directory that holds the last component of the path.
std::string ParentOf(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/') {
        path.remove_suffix(1);
    }
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : std::string(path.substr(0, slash));
}

}  // namespace

int VLIBCFileLinkFollowFlag(const char *szPath)
{
    if (szPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const int savedErrno = errno;
    struct stat link {};
    if (lstat(szPath, &link) != 0 || !S_ISLNK(link.st_mode)) {
        // Nothing is followed when nothing is there yet or no link stands there: O_NOFOLLOW
        // keeps it so when a link is planted between this look and the open.
        errno = savedErrno;
        return O_NOFOLLOW;
    }
    const std::string parent = ParentOf(szPath);
    struct stat dir {};
    if (stat(parent.c_str(), &dir) != 0) {
        const int err = errno;
        ERROR_AT("refused to follow the symbolic link %s: its directory %s cannot be examined (%m)", szPath,
                 parent.c_str());
        errno = err;
        return -1;
    }
    // Anyone may put a link into a sticky world-writable directory, but only its owner and the
    // directory's owner can remove it: a link of anyone else is never followed.
    const bool open = (dir.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
    if (!open || link.st_uid == geteuid() || link.st_uid == dir.st_uid) {
        errno = savedErrno;
        return 0;
    }
    ERROR_AT("refused to follow the symbolic link %s of uid %u in the sticky world-writable directory %s", szPath,
             static_cast<unsigned>(link.st_uid), parent.c_str());
    errno = ELOOP;
    return -1;
}
