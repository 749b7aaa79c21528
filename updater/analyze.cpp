#include "analyze.h"

#include <syslog.h>

// Stand-in until the real operation is built: fails clearly.
int UPDTAnalyze(int, UPDT_PATCH_VERSION *)
{
    syslog(LOG_ERR, "%s:%d UPDTAnalyze is not available in this build", __FILE_NAME__, __LINE__);
    return -1;
}
