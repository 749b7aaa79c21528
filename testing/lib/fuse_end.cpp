// Ending a FUSE mount that a loop thread of this process serves.
#define FUSE_USE_VERSION 314
#include "internal.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char **environ;

namespace vxt::detail {

namespace {

void Unmount(const std::filesystem::path &dir)
{
    if (umount2(dir.c_str(), 0) == 0)
        return;
    if (umount2(dir.c_str(), MNT_DETACH) == 0)
        return;
    // Without root the mount belongs to the setuid helper.
    const char *argv[] = {"fusermount3", "-u", "-z", dir.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char **>(argv), environ) == 0) {
        int status;
        waitpid(pid, &status, 0);
    }
}

// True once the kernel has ended the connection (the loop then returns).
bool ConnectionEnded(fuse_session *session)
{
    pollfd p{fuse_session_fd(session), 0, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL));
}

// A file still open, or a bind mount elsewhere, keeps the connection after the
// unmount: end it through the fuse control file system.
bool AbortConnection(dev_t device)
{
    const std::filesystem::path control = "/sys/fs/fuse/connections";
    auto abortFile = control / std::to_string(minor(device)) / "abort";
    if (!std::filesystem::exists(abortFile) && std::filesystem::is_directory(control))
        mount("fusectl", control.c_str(), "fusectl", 0, nullptr);
    int fd = open(abortFile.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = write(fd, "1", 1) == 1;
    close(fd);
    return ok;
}

}  // namespace

bool EndFuseMount(fuse_session *session, const std::filesystem::path &dir)
{
    struct stat st {};
    bool haveDevice = stat(dir.c_str(), &st) == 0;
    // Unmounting ends the connection; the loop then returns and the session can go.
    Unmount(dir);
    return ConnectionEnded(session) || (haveDevice && AbortConnection(st.st_dev));
}

void FinishFuseMount(fuse_session *session, std::thread &loop, const std::filesystem::path &dir)
{
    if (loop.joinable())
        loop.join();
    fuse_session_unmount(session);
    fuse_session_destroy(session);
    rmdir(dir.c_str());
}

}  // namespace vxt::detail
