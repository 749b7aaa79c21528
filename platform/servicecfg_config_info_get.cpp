#include "vexa/service.h"

#include <syslog.h>

// Stand-in until the real operation is built: fails clearly.
int VEXAServiceCfgConfigInfoGet(const char *, unsigned, VLIBC_STR_LIST **)
{
    syslog(LOG_ERR, "%s:%d VEXAServiceCfgConfigInfoGet is not available in this build", __FILE_NAME__, __LINE__);
    return -1;
}
