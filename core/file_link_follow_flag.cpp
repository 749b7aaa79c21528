// Decides whether a symbolic link at a path may be followed, by the rule the kernel applies
// when protected_symlinks is on, to it and to every link reached through it. The rule is applied
// here whatever the machine's setting.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal_trusted_path.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

namespace {

// As the kernel allows when it resolves a path.
constexpr int kMaxLinks = 40;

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

std::string Join(const std::vector<std::string> &names)
{
    std::string path;
    for (const std::string &name : names) {
        path += "/" + name;
    }
    return path.empty() ? std::string("/") : path;
}

// The rule for the link at szPath, whose own status is link: 0 when it may be followed, else -1
// (logged, errno ELOOP or the error of its directory).
int JudgeLink(const char *szPath, const struct stat &link)
{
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
        return 0;
    }
    ERROR_AT("refused to follow the symbolic link %s of uid %u in the sticky world-writable directory %s", szPath,
             static_cast<unsigned>(link.st_uid), parent.c_str());
    errno = ELOOP;
    return -1;
}

// The target of the link at path onto todo; an absolute one starts again from "/". false when it
// cannot be read.
bool PushTarget(const std::string &path, std::vector<std::string> &names, std::vector<std::string> &todo)
{
    std::string target(static_cast<size_t>(PATH_MAX), '\0');
    const ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0 || static_cast<size_t>(n) >= target.size()) {
        return false;
    }
    target.resize(static_cast<size_t>(n));
    if (!target.empty() && target[0] == '/') {
        names.clear();
    }
    const std::vector<std::string> parts = VLIBCPathComponents(target);
    todo.insert(todo.end(), parts.rbegin(), parts.rend()); // the first component on top
    return true;
}

// Every link an open follows from the link at szPath on, to the name it ends at, judged by the
// rule as the kernel meets them: a link the rule allows may lead to one it forbids. 0, or -1
// (logged) at the first that may not be followed. What is missing on the way, or not a directory,
// is for the open to report.
int JudgeLinksReached(const char *szPath)
{
    // The link's directory, link-free, so that ".." goes where the kernel's goes.
    const std::unique_ptr<char, decltype(&free)> dir(realpath(ParentOf(szPath).c_str(), nullptr), &free);
    if (!dir) {
        const int err = errno;
        ERROR_AT("refused to follow the symbolic link %s: its directory cannot be named (%m)", szPath);
        errno = err;
        return -1;
    }
    std::vector<std::string> names = VLIBCPathComponents(dir.get());
    std::vector<std::string> todo;
    if (!PushTarget(szPath, names, todo)) {
        return 0;
    }
    int links = 1;
    while (!todo.empty()) {
        const std::string name = todo.back();
        todo.pop_back();
        if (name == ".") {
            continue;
        }
        if (name == "..") {
            if (!names.empty()) {
                names.pop_back();
            }
            continue;
        }
        const std::string path = (names.empty() ? std::string() : Join(names)) + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) {
                return 0;
            }
            const int err = errno;
            ERROR_AT("refused to follow the symbolic link %s: %s on its way cannot be examined (%m)", szPath,
                     path.c_str());
            errno = err;
            return -1;
        }
        if (!S_ISLNK(st.st_mode)) {
            names.push_back(name);
            continue;
        }
        if (++links > kMaxLinks) {
            return 0; // the open refuses so many itself
        }
        if (JudgeLink(path.c_str(), st) < 0) {
            return -1;
        }
        if (!PushTarget(path, names, todo)) {
            return 0;
        }
    }
    return 0;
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
    if (JudgeLink(szPath, link) < 0 || JudgeLinksReached(szPath) < 0) {
        return -1;
    }
    errno = savedErrno;
    return 0;
}
