#include "post_action.h"

#include <syslog.h>

// Stand-in until the real operation is built: fails clearly.
int UPDTPostAction(const UPDT_PATCH_VERSION *, int)
{
    syslog(LOG_ERR, "%s:%d the post-action is not available in this build", __FILE_NAME__, __LINE__);
    return 26;
}
