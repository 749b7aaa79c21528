#include "boot_patch.h"

#include <syslog.h>

// Stand-in until the real operation is built: fails clearly.
int VEXABootRestorePatch(UPDT_PATCH_INFO *, int)
{
    syslog(LOG_ERR, "%s:%d VEXABootRestorePatch is not available in this build", __FILE_NAME__, __LINE__);
    return -1;
}
