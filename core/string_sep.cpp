#include <cstring>

#include "vlibc/error.h"
#include "vlibc/string.h"

char *VLIBCStringSep(char **pszCursor, const char *szDelimiters)
{
    if (!pszCursor || !szDelimiters) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // A null cursor is the normal end of the tokens, not a bad argument.
    while (*pszCursor) {
        char *szToken = strsep(pszCursor, szDelimiters);
        if (*szToken != '\0') {
            return szToken;
        }
    }
    return nullptr;
}
