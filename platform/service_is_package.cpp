#include "vexa/service.h"

#include <syslog.h>

// Stand-in until the real operation is built: fails clearly.
int VEXAServiceIsPackage(const char *)
{
    syslog(LOG_ERR, "%s:%d VEXAServiceIsPackage is not available in this build", __FILE_NAME__, __LINE__);
    return 0;
}
