// Cached answer: hardware events go out on the second serial line (exactly "yes").
#include <cstring>

#include "vlibc/conf.h"
#include "vlibc/file.h"

int gSupportUart2Cached = 0;
int gSupportUart2 = 0;

int VLIBCConfSupportUart2()
{
    if (gSupportUart2Cached) {
        return gSupportUart2;
    }
    gSupportUart2Cached = 1;
    char szValue[512] = {};
    if (VLIBCFileGetKeyValue(VLIBC_CONF_FILE, "supportuart2", szValue, sizeof(szValue), 0) > 0 &&
        strcmp(szValue, "yes") == 0) {
        gSupportUart2 = 1;
    }
    return gSupportUart2;
}
