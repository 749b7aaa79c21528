// Step-by-step resolution of a path that root takes content from.
#include "internal_trusted_path.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "vlibc/log.h"

namespace {

// As the kernel allows when it resolves a path.
constexpr int kMaxLinks = 40;

// Only the group and other write bits count; the owner's own write bit is allowed.
bool OthersMayWrite(const struct stat &st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Pushes the components of text onto the stack of names still to walk, first component on top.
// A trailing slash names a directory, as "/." after the last component would: it is walked so.
void PushComponents(std::vector<std::string> &todo, std::string_view text)
{
    // Example: "a/b/" gives a, b and ".", pushed so that a is popped first; the "." still on the
    // stack while b is walked makes a non-directory b fail.
    std::vector<std::string> parts = VLIBCPathComponents(text);
    if (!parts.empty() && text.back() == '/') {
        parts.emplace_back(".");
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        todo.push_back(*it);
    }
}

std::string Join(const std::vector<std::string> &names)
{
    std::string path;
    for (const std::string &name : names) {
        path += "/" + name;
    }
    // No names means the root itself.
    return path.empty() ? std::string("/") : path;
}

bool Refuse(const char *szPath, const std::string &why)
{
    ERROR_AT("refused %s: %s", szPath, why.c_str());
    errno = EACCES;
    return false;
}

}  // namespace

// Empty components are dropped, so "//a//b/" gives a and b. The loop runs one step past the last
// slash so that a final component without a slash is kept.
std::vector<std::string> VLIBCPathComponents(std::string_view text)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('/', at);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        if (end > at) {
            parts.emplace_back(text.substr(at, end - at));
        }
        at = end + 1;
    }
    return parts;
}

bool VLIBCOwnerIsTrusted(uid_t uid)
{
    // Root or the process's effective user.
    return uid == 0 || uid == geteuid();
}

bool VLIBCOnlyOwnerWrites(const struct stat &st)
{
    return !OthersMayWrite(st);
}

// Walks the path one name at a time with lstat, keeping a stack of names still to visit and,
// parallel to the walked names, the stat of each directory on the way, with the root's at the
// bottom. Each name is checked against its parent's owner and mode, and links are read and their
// targets walked in place. On success *resolved holds no links, "." or ".."; on failure errno is
// set.
bool VLIBCTrustedPathResolve(const char *szPath, std::string *resolved)
{
    if (szPath == nullptr || szPath[0] == '\0' || resolved == nullptr) {
        errno = EINVAL;
        return false;
    }
    std::vector<std::string> todo;
    PushComponents(todo, szPath);
    if (szPath[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            const int err = errno;
            ERROR_AT("refused %s: the working directory cannot be named (%m)", szPath);
            errno = err;
            return false;
        }
        // The working directory is pushed after the path, so it ends on top and is walked first.
        PushComponents(todo, cwd);
    }
    struct stat root {};
    if (lstat("/", &root) != 0) {
        return false;
    }
    std::vector<std::string> names;
    std::vector<struct stat> dirs;
    dirs.push_back(root);
    int links = 0;
    while (!todo.empty()) {
        const std::string name = todo.back();
        todo.pop_back();
        if (name == ".") {
            continue;
        }
        if (name == "..") {
            // ".." drops the last walked name without a new look-up; at the root it stays at the
            // root.
            if (!names.empty()) {
                names.pop_back();
                dirs.pop_back();
            }
            continue;
        }
        const struct stat &parent = dirs.back();
        const std::string child = (names.empty() ? std::string() : Join(names)) + "/" + name;
        struct stat st {};
        if (lstat(child.c_str(), &st) != 0) {
            const int err = errno;
            // Missing only where nobody else could add it: a directory of a trusted owner that
            // nobody else may write (a sticky one lets anyone add a name).
            if (err == ENOENT && (!VLIBCOwnerIsTrusted(parent.st_uid) || OthersMayWrite(parent))) {
                char why[PATH_MAX * 2 + 128];
                snprintf(why, sizeof why,
                         "%s is missing from %s, owned by uid %u with mode 0%o, where others may put it",
                         child.c_str(), Join(names).c_str(), static_cast<unsigned>(parent.st_uid),
                         static_cast<unsigned>(parent.st_mode & 07777));
                return Refuse(szPath, why);
            }
            // A missing name in a guarded directory is returned as ENOENT without a log line.
            if (err != ENOENT) {
                ERROR_AT("refused %s: %s cannot be examined (%m)", szPath, child.c_str());
            }
            errno = err;
            return false;
        }
        // A name is accepted only when its parent belongs to root or the effective user, and
        // either nobody else may write the parent, or the parent is sticky and the name itself
        // belongs to such an owner.
        const bool guarded = VLIBCOwnerIsTrusted(parent.st_uid) &&
                             (!OthersMayWrite(parent) || ((parent.st_mode & S_ISVTX) && VLIBCOwnerIsTrusted(st.st_uid)));
        if (!guarded) {
            char why[PATH_MAX * 2 + 128];
            snprintf(why, sizeof why, "%s, owned by uid %u with mode 0%o, lets others replace %s (uid %u)",
                     Join(names).c_str(), static_cast<unsigned>(parent.st_uid),
                     static_cast<unsigned>(parent.st_mode & 07777), child.c_str(), static_cast<unsigned>(st.st_uid));
            return Refuse(szPath, why);
        }
        if (S_ISLNK(st.st_mode)) {
            // Links are counted over the whole walk, not per component.
            if (++links > kMaxLinks) {
                ERROR_AT("refused %s: more than %d symbolic links on the way, at %s", szPath, kMaxLinks, child.c_str());
                errno = ELOOP;
                return false;
            }
            std::string target(static_cast<size_t>(PATH_MAX), '\0');
            const ssize_t n = readlink(child.c_str(), target.data(), target.size());
            // A result that fills the buffer may have been cut, so it is refused as too long.
            if (n < 0 || static_cast<size_t>(n) >= target.size()) {
                const int err = n < 0 ? errno : ENAMETOOLONG;
                ERROR_AT("refused %s: the link %s cannot be read", szPath, child.c_str());
                errno = err;
                return false;
            }
            target.resize(static_cast<size_t>(n));
            // An absolute target restarts from the root: dirs keeps only the root's stat.
            if (!target.empty() && target[0] == '/') {
                names.clear();
                dirs.erase(dirs.begin() + 1, dirs.end());
            }
            // The target's components go on top of the stack, so they are walked before the rest
            // of the original path.
            PushComponents(todo, target);
            continue;
        }
        // Only the last name may be something other than a directory or a link.
        if (!todo.empty() && !S_ISDIR(st.st_mode)) {
            ERROR_AT("refused %s: %s is not a directory", szPath, child.c_str());
            errno = ENOTDIR;
            return false;
        }
        names.push_back(name);
        dirs.push_back(st);
    }
    *resolved = Join(names);
    return true;
}
