#include "boot_patch.h"

#include "vlibc/cksum.h"

#include <syslog.h>

int VEXABootVerifyPatch(const char *szDirectory)
{
    if (VLIBCCksumListVerify(szDirectory) == 0)
        return 0;
    syslog(LOG_ERR, "%s(%d): fail to copy checksum file.", __func__, __LINE__);
    return -1;
}
