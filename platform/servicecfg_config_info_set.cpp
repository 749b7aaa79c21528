#include "vexa/service.h"

#include <syslog.h>

// Stand-in until the real operation is built: fails clearly.
int VEXAServiceCfgConfigInfoSet(const char *, unsigned, const VLIBC_STR_LIST *)
{
    syslog(LOG_ERR, "%s:%d VEXAServiceCfgConfigInfoSet is not available in this build", __FILE_NAME__, __LINE__);
    return -1;
}
