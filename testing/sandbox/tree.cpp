// File tree copying and removal for the launcher's /tmp, /run and volume contents. Nothing here
// crosses a mount point: a tree holding a mount is copied or removed without what is mounted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "../common/path_walk.h"
#include "launcher.h"

namespace vxt::launcher {
namespace {

// Deleter for a heap-held descriptor; it puts errno back after close so that leaving the scope
// keeps the errno of an earlier failed call.
struct FdCloser {
    void operator()(int* fd) const
    {
        int saved = errno;
        close(*fd);
        delete fd;
        errno = saved;
    }
};
using UniqueFd = std::unique_ptr<int, FdCloser>;

std::vector<std::string> ListDir(const std::string& dir)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d)
        Die("open directory " + dir, errno);
    // readdir returns null both at the end and on error; clearing errno before each call is the
    // only way to tell them apart.
    errno = 0;
    while (dirent* e = readdir(d.get())) {
        std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(std::move(name));
        errno = 0;
    }
    if (errno != 0)
        Die("read directory " + dir, errno);
    return names;
}

void CopyFile(const std::string& from, const std::string& to, const struct stat& st)
{
    UniqueFd in(new int(open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)));
    if (*in < 0)
        Die("open " + from, errno);
    // The target is removed first so that O_EXCL can create a new file and never writes through
    // whatever stood at that name.
    unlink(to.c_str());
    UniqueFd out(new int(open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)));
    if (*out < 0)
        Die("create " + to, errno);
    char buf[65536];
    for (;;) {
        ssize_t n = read(*in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            Die("read " + from, errno);
        if (n == 0)
            break;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(*out, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                Die("write " + to, errno);
            off += w;
        }
    }
    // Owner before mode: chown can clear set-user-ID and set-group-ID bits, so the mode set
    // afterwards keeps them. The file stays 0600 until then.
    if (fchown(*out, st.st_uid, st.st_gid) != 0)
        Die("chown " + to, errno);
    if (fchmod(*out, st.st_mode & 07777) != 0)
        Die("chmod " + to, errno);
}

// dev is the device of the tree's top, and each entry on another device is treated as a mount
// point and left out.
void CopyEntries(const std::string& from, const std::string& to, dev_t dev)
{
    for (const auto& name : ListDir(from)) {
        const std::string src = from + "/" + name;
        const std::string dst = to + "/" + name;
        struct stat st;
        if (lstat(src.c_str(), &st) != 0) {
            // Another user's FUSE mount (root may not look at it) or one whose server has ended: a
            // mount point as well.
            if (errno == EACCES || errno == ENOTCONN)
                continue;
            Die("stat " + src, errno);
        }
        if (st.st_dev != dev)
            continue;   // a mount point: its content belongs to what is mounted there
        switch (st.st_mode & S_IFMT) {
        case S_IFDIR: {
            struct stat dst_st;
            // A non-directory in the way is removed; an existing directory is kept and filled,
            // with its mode replaced after the recursion.
            if (lstat(dst.c_str(), &dst_st) == 0 && !S_ISDIR(dst_st.st_mode))
                unlink(dst.c_str());
            // Created 0700 and given the source's mode only after its children are copied, so a
            // read-only source directory does not stop the copy into it.
            if (mkdir(dst.c_str(), 0700) != 0 && errno != EEXIST)
                Die("mkdir " + dst, errno);
            CopyEntries(src, dst, dev);
            if (lchown(dst.c_str(), st.st_uid, st.st_gid) != 0)
                Die("chown " + dst, errno);
            if (chmod(dst.c_str(), st.st_mode & 07777) != 0)
                Die("chmod " + dst, errno);
            break;
        }
        case S_IFREG:
            CopyFile(src, dst, st);
            break;
        case S_IFLNK: {
            // readlink writes no terminator; one spare byte lets a result of exactly st_size fit,
            // and the resize keeps only what was read.
            std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
            ssize_t n = readlink(src.c_str(), target.data(), target.size());
            if (n < 0)
                Die("readlink " + src, errno);
            target.resize(static_cast<size_t>(n));
            unlink(dst.c_str());
            if (symlink(target.c_str(), dst.c_str()) != 0)
                Die("symlink " + dst, errno);
            if (lchown(dst.c_str(), st.st_uid, st.st_gid) != 0)
                Die("chown " + dst, errno);
            break;
        }
        case S_IFCHR:
            // A character device numbered 0,0 is how overlayfs marks a deleted file.
            if (st.st_rdev == makedev(0, 0))
                break;   // an overlay whiteout: nothing to copy
            [[fallthrough]];
        case S_IFBLK:
        case S_IFIFO:
            // The old entry is removed because mknod fails on an existing name.
            unlink(dst.c_str());
            if (mknod(dst.c_str(), st.st_mode, st.st_rdev) != 0)
                Die("mknod " + dst, errno);
            if (lchown(dst.c_str(), st.st_uid, st.st_gid) != 0)
                Die("chown " + dst, errno);
            break;
        default:
            break;   // sockets belong to the processes that bound them
        }
        // Times come last, since creating children changes a directory's mtime;
        // AT_SYMLINK_NOFOLLOW sets a link's own times. The result is not checked.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        utimensat(AT_FDCWD, dst.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

// Depth first: a directory's contents go before rmdir. A mount point ends the launcher with EBUSY
// rather than being skipped.
void RemoveEntries(const std::string& dir, dev_t dev)
{
    for (const auto& name : ListDir(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            Die("stat " + path, errno);
        if (st.st_dev != dev)
            Die("remove " + path + " (a mount point)", EBUSY);
        if (S_ISDIR(st.st_mode)) {
            RemoveEntries(path, dev);
            if (rmdir(path.c_str()) != 0)
                Die("rmdir " + path, errno);
        } else if (unlink(path.c_str()) != 0) {
            Die("unlink " + path, errno);
        }
    }
}

}  // namespace

void CopyTree(const std::string& from, const std::string& to, bool rootAttributes)
{
    struct stat st;
    if (lstat(from.c_str(), &st) != 0)
        Die("stat " + from, errno);
    // The source's mode reaches the target only when MakeDirs creates it; an existing target keeps
    // its mode unless rootAttributes.
    MakeDirs(to, st.st_mode & 07777);
    CopyEntries(from, to, st.st_dev);
    if (!rootAttributes)
        return;
    if (chmod(to.c_str(), st.st_mode & 07777) != 0)
        Die("chmod " + to, errno);
    if (lchown(to.c_str(), st.st_uid, st.st_gid) != 0)
        Die("chown " + to, errno);
}

// Removes what the directory holds but keeps the directory; a missing directory counts as empty.
void RemoveContents(const std::string& dir)
{
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        Die("stat " + dir, errno);
    }
    RemoveEntries(dir, st.st_dev);
}

// Every component gets 0755 but the last, which gets mode. Example: "/a/b" makes "/a" with 0755,
// then "/a/b" with mode; existing ones are left as they are.
void MakeDirs(const std::string& path, mode_t mode)
{
    std::string cur;
    std::vector<std::string> parts;
    detail::SplitPath(path, parts);
    for (size_t i = 0; i < parts.size(); ++i) {
        cur += "/" + parts[i];
        if (mkdir(cur.c_str(), i + 1 == parts.size() ? mode : 0755) != 0 && errno != EEXIST)
            Die("mkdir " + cur, errno);
    }
}

// The walk sees appliance paths only; each hook prefixes root, so lookups and symlink reads happen
// on the host copy of the merged root.
std::string ResolveInRoot(const std::string& root, std::string_view path, bool followLast, bool create)
{
    detail::WalkHooks hooks;
    hooks.lookup = [&root](const std::string& p) {
        detail::WalkEntry e;
        struct stat st;
        const std::string full = root + p;
        // A failed lstat reports the entry as missing, leaving the walk to decide between creating
        // it and failing.
        if (lstat(full.c_str(), &st) != 0)
            return e;
        e.exists = true;
        if (S_ISLNK(st.st_mode)) {
            e.isLink = true;
            std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
            ssize_t n = readlink(full.c_str(), target.data(), target.size());
            if (n < 0)
                Die("readlink " + full, errno);
            target.resize(static_cast<size_t>(n));
            e.linkTarget = target;
        }
        return e;
    };
    // Without create no makeDir hook is set.
    if (create) {
        hooks.makeDir = [&root](const std::string& p) {
            if (mkdir((root + p).c_str(), 0755) != 0 && errno != EEXIST)
                Die("mkdir " + root + p, errno);
        };
    }
    // Errors the walk throws become the launcher's own failure exit, with their error code as
    // errno.
    try {
        return detail::WalkPath(path, followLast, hooks);
    } catch (const std::system_error& e) {
        Die("resolve " + std::string(path), e.code().value());
    }
}

}  // namespace vxt::launcher
