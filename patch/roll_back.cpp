#include "mtd_patch.h"

#include <syslog.h>

// Stand-in until the real operation is built: fails clearly.
int UPDTRollBack(FIS_DIR_ENTRY *, int)
{
    syslog(LOG_ERR, "%s:%d UPDTRollBack is not available in this build", __FILE_NAME__, __LINE__);
    return -1;
}
