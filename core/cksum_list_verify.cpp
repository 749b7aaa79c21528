/*
 * Verifies a directory's checksum list without strict mode; a null or empty directory is refused.
 */
#include "vlibc/cksum.h"

#include "vlibc/error.h"

int VLIBCCksumListVerify(const char *szDirectory)
{
    if (!szDirectory || szDirectory[0] == '\0')
        return VLIBC_ERR_NO_DIRECTORY_ARG;
    return VLIBCCksumListCheck(szDirectory, 0);
}
