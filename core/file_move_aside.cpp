// Moves what stands at a name in a shared directory (another user's entry in sticky /tmp) to a
// fresh name beside it, whole and still its owner's: nothing is entered, followed or deleted.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "vlibc/file.h"
#include "vlibc/log.h"

int VLIBCFileMoveAside(const char *szPath, char *szAside, size_t size)
{
    struct stat st {};
    if (szPath == nullptr || szAside == nullptr || lstat(szPath, &st) != 0) {
        if (szPath == nullptr || szAside == nullptr) {
            errno = EINVAL;
        }
        return -1;
    }
    const int n = snprintf(szAside, size, "%s.XXXXXX", szPath);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // A new empty entry of the caller's own of the same kind reserves the fresh name (made with
    // O_EXCL, so nobody else's can stand there), and a rename replaces only such an entry: a
    // directory replaces an empty directory, anything else a file.
    const bool dir = S_ISDIR(st.st_mode);
    if (dir) {
        if (mkdtemp(szAside) == nullptr) {
            return -1;
        }
    } else {
        const int fd = mkostemp(szAside, O_CLOEXEC);
        if (fd < 0) {
            return -1;
        }
        close(fd);
    }
    if (rename(szPath, szAside) == 0) {
        return 0;
    }
    const int err = errno;
    if ((dir ? rmdir(szAside) : unlink(szAside)) != 0) {
        ERROR_AT("cannot remove %s (%m)", szAside);
    }
    errno = err;
    return -1;
}
