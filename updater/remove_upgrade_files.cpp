#include "post_action.h"

#include <syslog.h>

// Stand-in until the real operation is built: fails clearly.
void UPDTRemoveUpgradeFiles()
{
    syslog(LOG_ERR, "%s:%d UPDTRemoveUpgradeFiles is not available in this build", __FILE_NAME__, __LINE__);
}
