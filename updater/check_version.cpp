// Not built yet: fails clearly until its own work lands.
#include <syslog.h>

#include "updt/modes.h"

int UPDTCheckVersion(const UPDT_SYSTEM_INFO *, const UPDT_PATCH_VERSION *, int, int, int *)
{
    syslog(LOG_ERR, "%s:%d UPDTCheckVersion is not available in this build", __FILE_NAME__, __LINE__);
    return -1;
}
