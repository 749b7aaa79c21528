/*
 * Maps a partition name, ignoring case, to its paired device path in grgMtdDevice; null, logged,
 * when absent.
 */
#include "mtd_patch.h"

#include <strings.h>

#include "vlibc/log.h"

const char *SzUPDTGetDeviceByName(const char *szName)
{
    if (szName == nullptr) {
        ERROR_OP_LINE("parameter error");
        return nullptr;
    }
    // The scan ends at the first pair without a name.
    for (int i = 0; i < UPDT_MTD_DEVICE_PAIRS && grgMtdDevice[i][0] != nullptr; ++i) {
        if (strcasecmp(grgMtdDevice[i][0], szName) == 0) {
            return grgMtdDevice[i][1];
        }
    }
    ERROR_OP_LINE("unknown partition name [%s]", szName);
    return nullptr;
}
