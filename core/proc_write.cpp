/*
 * Writes to a descriptor, making up to three tries when a write is interrupted; the caller's errno
 * comes back unchanged, also on failure.
 */
#include "vlibc/error.h"
#include "vlibc/proc.h"

#include <cerrno>
#include <unistd.h>

ssize_t VLIBCProcWrite(int fd, const void *pBuffer, size_t count)
{
    const int savedErrno = errno;
    if (fd < 0 || !pBuffer || count == 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        errno = savedErrno;
        return -1;
    }
    ssize_t result = -1;
    for (int tries = 0; tries < 3; ++tries) {
        errno = 0;
        result = write(fd, pBuffer, count);
        // A partial write returns its count as it is; a third interruption in a row returns -1.
        if (result != -1 || errno != EINTR) {
            break;
        }
    }
    errno = savedErrno;
    return result;
}
