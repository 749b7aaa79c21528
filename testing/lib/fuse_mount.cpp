// Mounts a FUSE file system in a forked child and takes it down again when the FuseMount goes
// away. The child serves only an empty root directory, and its statfs reports kFuseBlocks blocks
// of kFuseBlockSize with half of them free. The constructor forks, and the child mounts and writes
// one status byte to a pipe before it starts serving. The parent waits for that byte and sets
// either mounted_ or error_. The destructor detaches the mount, then kills and reaps the child.
#define FUSE_USE_VERSION 31
#include "vxtesting/fuse_mount.h"

#include <fuse.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace vxt {
namespace {

int GetAttr(const char *path, struct stat *st, fuse_file_info *)
{
    // Every path other than the root is absent, so the mount looks like an empty directory.
    if (strcmp(path, "/") != 0) return -ENOENT;
    memset(st, 0, sizeof(*st));
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
}

int StatFs(const char *, struct statvfs *st)
{
    memset(st, 0, sizeof(*st));
    st->f_bsize = FuseMount::kFuseBlockSize;
    st->f_frsize = FuseMount::kFuseBlockSize;
    st->f_blocks = FuseMount::kFuseBlocks;
    // Half the blocks are free; for example, kFuseBlocks of 1000 reports 500 free and 500
    // available.
    st->f_bfree = FuseMount::kFuseBlocks / 2;
    st->f_bavail = FuseMount::kFuseBlocks / 2;
    st->f_files = 100;
    st->f_ffree = 99;
    st->f_namemax = 255;
    return 0;
}

// Child: mount, report on the pipe, serve until the mount goes away.
[[noreturn]] void Serve(const std::string &dir, const std::string &fsname, int reportFd)
{
    fuse_operations ops{};
    ops.getattr = GetAttr;
    ops.statfs = StatFs;
    const std::string options = "fsname=" + fsname + ",subtype=vxtfs";
    char argv0[] = "vxtfs";
    char dashO[] = "-o";
    std::string optionsCopy = options;
    char *argv[] = {argv0, dashO, optionsCopy.data(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    fuse *f = fuse_new(&args, &ops, sizeof(ops), nullptr);
    // Starts as failure, so a failed fuse_new or fuse_mount reports 1; the parent treats anything
    // but a single 0 byte as failure.
    char status = 1;
    if (f == nullptr || fuse_mount(f, dir.c_str()) != 0) {
        (void)!write(reportFd, &status, 1);
        _exit(1);
    }
    status = 0;
    (void)!write(reportFd, &status, 1);
    // The report end is closed before the loop, which serves until the mount is removed.
    close(reportFd);
    fuse_loop(f);
    _exit(0);
}

}  // namespace

FuseMount::FuseMount(std::string dir, const std::string &fsname) : dir_(std::move(dir))
{
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of any program that either process runs later.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe2: ") + strerror(errno);
        return;
    }
    pid_ = fork();
    if (pid_ < 0) {
        error_ = std::string("fork: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return;
    }
    if (pid_ == 0) {
        close(fds[0]);
        Serve(dir_, fsname, fds[1]);
    }
    close(fds[1]);
    char status = 1;
    // Blocks until the child reports. If the child dies before writing, read returns 0, because
    // the child's write end was the only one left open, and the mount counts as failed.
    const ssize_t n = read(fds[0], &status, 1);
    close(fds[0]);
    if (n == 1 && status == 0) {
        mounted_ = true;
    } else {
        error_ = "the FUSE server could not mount " + dir_ + " (is /dev/fuse there?)";
    }
}

FuseMount::~FuseMount()
{
    // MNT_DETACH detaches the mount even while it is busy, and the mount going away ends the
    // child's fuse_loop.
    if (mounted_ && umount2(dir_.c_str(), MNT_DETACH) != 0) {
        fprintf(stderr, "umount %s failed: %s\n", dir_.c_str(), strerror(errno));
    }
    if (pid_ > 0) {
        // The server ends when its mount goes away; the kill only keeps a stuck one from hanging the test.
        kill(pid_, SIGKILL);
        int status = 0;
        // Retries when a signal interrupts the wait, so an interrupted wait does not leave the
        // child unreaped.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace vxt
