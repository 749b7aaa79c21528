// Creates an empty file when no regular file exists at the path.
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

int VLIBCFileTouch(const char *szPath)
{
    if (szPath == nullptr) {
        ERROR_AT("Bad parameters");
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (VLIBCFileIsRegular(szPath) == 1) {
        return 0;
    }
    // Markers live in world-writable /tmp: never follow a planted symbolic link, and never
    // block on a planted FIFO.
    int fd = open(szPath, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
        ERROR_AT("file exist: %s, errno=%m", szPath);
        return -1;
    }
    if (close(fd) != 0) {
        ERROR_AT("close %s failed, errno=%m", szPath);
        return -1;
    }
    return 0;
}
