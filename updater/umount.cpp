#include "analyze.h"

#include <syslog.h>

// Stand-in until the real operation is built: fails clearly.
int UPDTUmount(const char *)
{
    syslog(LOG_ERR, "%s:%d UPDTUmount is not available in this build", __FILE_NAME__, __LINE__);
    return 1;
}
