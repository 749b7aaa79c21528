/*
 * Tells whether a key's value in a key-value file equals the expected text, case ignored: 1 or 0,
 * or the default when the key is absent.
 */
#include <strings.h>

#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

int VLIBCFileCheckKeyValue(const char *szPath, const char *szKey, const char *szExpected, int defaultValue)
{
    if (!szPath || !szKey || !szExpected) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    char szValue[512] = {};
    const int result = VLIBCFileGetKeyValue(szPath, szKey, szValue, sizeof(szValue), 0);
    // A failed read answers 0, not the default; this includes a value longer than 511 characters.
    if (result < 0) {
        DEBUG_AT("VLIBCFileGetKeyValue(%s) failed " VLIBC_ERROR_FMT, szKey, VLIBC_ERROR_ARGS);
        return 0;
    }
    if (result == 0) {
        return defaultValue;
    }
    return strcasecmp(szValue, szExpected) == 0 ? 1 : 0;
}
