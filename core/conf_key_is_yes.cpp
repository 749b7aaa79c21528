// Asks the capability file whether a key is "yes"; read at every call.
#include <strings.h>

#include "vlibc/conf.h"
#include "vlibc/file.h"

int VLIBCConfKeyIsYes(const char *szKey)
{
    if (szKey == nullptr) {
        return 0;
    }
    char szValue[5] = {};  // "yes" fits; longer values are a failed read and mean no
    if (VLIBCFileGetKeyValue(VLIBC_CONF_FILE, szKey, szValue, sizeof(szValue), 0) < 0) {
        return 0;
    }
    return strcasecmp(szValue, "yes") == 0 ? 1 : 0;
}
