// Not built yet: fails clearly until its own work lands.
#include <syslog.h>

#include "updt/modes.h"

int UPDTPreCheck()
{
    syslog(LOG_ERR, "%s:%d UPDTPreCheck is not available in this build", __FILE_NAME__, __LINE__);
    return -1;
}
