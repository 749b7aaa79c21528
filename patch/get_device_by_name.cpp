#include "mtd_patch.h"

#include <strings.h>
#include <syslog.h>

const char *SzUPDTGetDeviceByName(const char *szName)
{
    if (szName == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return nullptr;
    }
    for (int i = 0; i < UPDT_MTD_DEVICE_PAIRS && grgMtdDevice[i][0] != nullptr; ++i) {
        if (strcasecmp(grgMtdDevice[i][0], szName) == 0) {
            return grgMtdDevice[i][1];
        }
    }
    syslog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szName);
    return nullptr;
}
