// Not built yet: fails clearly until its own work lands.
#include <syslog.h>

#include "updt/modes.h"

int UPDTUpgradeRun(const char *, const UPDT_OPTIONS *)
{
    syslog(LOG_ERR, "%s:%d UPDTUpgradeRun is not available in this build", __FILE_NAME__, __LINE__);
    return -1;
}
