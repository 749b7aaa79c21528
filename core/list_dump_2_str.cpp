
/*
 * Joins a list's entries into a caller buffer with a separator between them and returns the length
 * written. The buffer is zero-filled first, so the text stays terminated, even after a failure
 * that leaves only some entries written.
 */
#include <cstring>

#include "internal_list.h"
#include "vlibc/error.h"
#include "vlibc/log.h"

int VLIBCListDump2Str(const VLIBC_STR_LIST *pList, const char *szSeparator, char *szBuffer, int size)
{
    if (!pList || !szSeparator || !szBuffer || size <= 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        ERROR_AT("Parameter error");
        return -1;
    }
    memset(szBuffer, 0, static_cast<size_t>(size));
    const size_t sepLen = strlen(szSeparator);
    char *const *rgSlots = ListSlots(pList);
    size_t total = 0;
    for (int i = 0; i < pList->count; ++i) {
        const size_t entryLen = strlen(rgSlots[i]);
        // With size 8, separator ", " and entries "ab", "cd": the first adds 2 (2 < 8), the second
        // adds 4 (4 < 6). That gives "ab, cd" and returns 6.
        const size_t addLen = entryLen + (i > 0 ? sepLen : 0);
        // Reaching size leaves no byte for the terminator.
        if (addLen >= static_cast<size_t>(size) - total) {
            VLIBC_ERROR_SET(VLIBC_ERR_LIST_TOO_LONG);
            return -1;
        }
        if (i > 0) {
            memcpy(szBuffer + total, szSeparator, sepLen);
        }
        memcpy(szBuffer + total + (i > 0 ? sepLen : 0), rgSlots[i], entryLen);
        total += addLen;
    }
    return static_cast<int>(total);
}
