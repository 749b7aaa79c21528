// Not built yet: fails clearly until its own work lands.
#include <syslog.h>

#include "updt/pending.h"

int VEXADiskSysDevicePathGet(char *, int)
{
    syslog(LOG_ERR, "%s:%d VEXADiskSysDevicePathGet is not available in this build", __FILE_NAME__, __LINE__);
    return -1;
}
