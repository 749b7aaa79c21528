// Opens a file that comes from outside the program for reading, refusing anything but a
// regular file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "internal_trusted_path.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

namespace {

// Logs the refusal and leaves errno saying why the open failed.
int Refuse(const char *szPath, mode_t mode)
{
    ERROR_AT("refused to read %s: a %s stands where a regular file is expected", szPath,
             VLIBCFileKindName(mode));
    errno = S_ISDIR(mode) ? EISDIR : (S_ISLNK(mode) ? ELOOP : EINVAL);
    return -1;
}

}  // namespace

int VLIBCFileOpenRegular(const char *szPath, int flags)
{
    if (szPath == nullptr || (flags & ~(O_NOFOLLOW | VLIBC_OPEN_TRUSTED)) != 0) {
        errno = EINVAL;
        return -1;
    }
    // What root installs or runs is taken only from where nobody else could have put it: every
    // step of the path is judged, and the file is opened by the link-free path found.
    const bool trusted = (flags & VLIBC_OPEN_TRUSTED) != 0;
    flags &= ~VLIBC_OPEN_TRUSTED;
    std::string resolved;
    const char *szOpen = szPath;
    if (trusted) {
        if (!VLIBCTrustedPathResolve(szPath, &resolved)) {
            return -1;
        }
        szOpen = resolved.c_str();
        flags |= O_NOFOLLOW;
    }
    // A link that another user planted in a sticky world-writable directory is not followed.
    if ((flags & O_NOFOLLOW) == 0) {
        const int follow = VLIBCFileLinkFollowFlag(szPath);
        if (follow < 0) {
            return -1;
        }
        flags |= follow;
    }
    // Looked at before it is opened: opening a FIFO could block and opening a device can
    // act on it. The descriptor is checked again, for what may have been put there since.
    struct stat st {};
    if (((flags & O_NOFOLLOW) ? lstat(szOpen, &st) : stat(szOpen, &st)) != 0) {
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        return Refuse(szPath, st.st_mode);
    }
    const int fd = open(szOpen, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | flags);
    if (fd < 0) {
        if (errno == ELOOP && (flags & O_NOFOLLOW)) {
            return Refuse(szPath, S_IFLNK);
        }
        return -1;
    }
    int fileFlags = -1;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (fileFlags = fcntl(fd, F_GETFL)) < 0 ||
        fcntl(fd, F_SETFL, fileFlags & ~O_NONBLOCK) != 0) {
        const int savedErrno = errno;
        const bool regular = S_ISREG(st.st_mode);
        const mode_t mode = st.st_mode;
        close(fd);
        if (!regular) {
            return Refuse(szPath, mode);
        }
        errno = savedErrno;
        return -1;
    }
    // Judged on what was opened: a file of another user, or one others may write, is not root's.
    if (trusted && (!VLIBCOwnerIsTrusted(st.st_uid) || !VLIBCOnlyOwnerWrites(st))) {
        ERROR_AT("refused %s: %s is owned by uid %u with mode 0%o; only root may write what is installed", szPath,
                 szOpen, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

FILE *VLIBCFileOpenRegularStream(const char *szPath, int flags)
{
    const int fd = VLIBCFileOpenRegular(szPath, flags);
    if (fd < 0) {
        return nullptr;
    }
    FILE *fp = fdopen(fd, "r");
    if (fp == nullptr) {
        const int savedErrno = errno;
        close(fd);
        errno = savedErrno;
    }
    return fp;
}
