// A local user's own FUSE file system, mounted through the setuid fusermount3 as an unprivileged
// user may: run as that user, it mounts over MOUNTPOINT (a file or a directory the user owns) a
// file system whose root is a file of the same kind, and serves it in the background until the
// mount goes away. The mount is in place when the program returns 0.
//
//     user-fuse-mount MOUNTPOINT [--allow-other]
//
// Without --allow-other (which needs user_allow_other in /etc/fuse.conf) nobody but the user,
// root included, can look at what is mounted. Either way its root claims to be root's own: mode
// 0644 (0755 for a directory), uid 0, one link, holding a completed run's progress line.
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const std::string g_content = "R:0:      ";
bool g_directory = false;

int GetAttr(const char *path, struct stat *st, fuse_file_info *)
{
    if (std::strcmp(path, "/") != 0) {
        return -ENOENT;
    }
    std::memset(st, 0, sizeof *st);
    st->st_uid = 0;
    st->st_gid = 0;
    if (g_directory) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
    } else {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(g_content.size());
    }
    return 0;
}

int Open(const char *path, fuse_file_info *)
{
    return std::strcmp(path, "/") == 0 && !g_directory ? 0 : -ENOENT;
}

int Read(const char *, char *buffer, size_t size, off_t offset, fuse_file_info *)
{
    if (offset < 0 || static_cast<size_t>(offset) >= g_content.size()) {
        return 0;
    }
    const size_t n = std::min(size, g_content.size() - static_cast<size_t>(offset));
    std::memcpy(buffer, g_content.data() + offset, n);
    return static_cast<int>(n);
}

int ReadDir(const char *path, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0 || !g_directory) {
        return -ENOENT;
    }
    fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MOUNTPOINT [--allow-other]\n", argv[0]);
        return 2;
    }
    std::string mountPoint = argv[1];
    std::string options = "fsname=user-fuse,subtype=user-fuse";
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--allow-other") {
            options += ",allow_other";
        } else {
            std::fprintf(stderr, "%s: unknown argument %s\n", argv[0], arg.c_str());
            return 2;
        }
    }
    struct stat st {};
    if (lstat(mountPoint.c_str(), &st) != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], mountPoint.c_str(), std::strerror(errno));
        return 1;
    }
    g_directory = S_ISDIR(st.st_mode);

    fuse_operations ops{};
    ops.getattr = GetAttr;
    ops.open = Open;
    ops.read = Read;
    ops.readdir = ReadDir;
    // Single-threaded and in the background once mounted: fuse_main returns to the caller (the
    // parent's exit) only after the mount is made.
    std::vector<char *> args = {argv[0], mountPoint.data(), const_cast<char *>("-s"), const_cast<char *>("-o"),
                                options.data(), nullptr};
    return fuse_main(static_cast<int>(args.size()) - 1, args.data(), &ops, nullptr);
}
