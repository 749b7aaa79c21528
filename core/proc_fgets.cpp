#include "vlibc/error.h"
#include "vlibc/proc.h"

#include <cerrno>

char *VLIBCProcFgets(char *szBuffer, int size, FILE *pStream)
{
    const int savedErrno = errno;
    if (!szBuffer || size <= 0 || !pStream) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        errno = savedErrno;
        return nullptr;
    }
    char *result = nullptr;
    for (int tries = 0; tries < 3; ++tries) {
        errno = 0;
        result = fgets(szBuffer, size, pStream);
        if (result || errno != EINTR || tries == 2) {
            break;
        }
        // An interrupted read leaves the stream's error mark; the next try must
        // not stop on it. After the last try it stays, so the caller sees the failure.
        clearerr(pStream);
    }
    errno = savedErrno;
    return result;
}
