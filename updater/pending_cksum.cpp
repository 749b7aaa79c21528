// Not built yet: fails clearly until its own work lands.
#include <syslog.h>

#include "updt/pending.h"

int VEXABootVerifyPatch(const char *)
{
    syslog(LOG_ERR, "%s:%d VEXABootVerifyPatch is not available in this build", __FILE_NAME__, __LINE__);
    return -1;
}
