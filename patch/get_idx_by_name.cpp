#include "mtd_patch.h"

#include <cstring>
#include <strings.h>
#include <syslog.h>

#include "internal_mtd.h"

int GetIdxByName(const char *szName, const FIS_DIR_ENTRY *fis, int count)
{
    if (szName == nullptr || fis == nullptr) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    const size_t length = strlen(szName);
    for (int i = 0; i < count; ++i) {
        const std::string_view name = UPDTMtdRecordName(fis[i]);
        if (name.size() == length && strncasecmp(name.data(), szName, length) == 0) {
            return i;
        }
    }
    syslog(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szName);
    return -1;
}
