#include "vexa/service.h"

#include <syslog.h>

// Stand-in until the real operation is built: fails clearly.
int VEXAServiceEnum(VLIBC_STR_LIST **)
{
    syslog(LOG_ERR, "%s:%d VEXAServiceEnum is not available in this build", __FILE_NAME__, __LINE__);
    return -1;
}
