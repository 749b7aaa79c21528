/*
 * Binary search over a list's slots from low to high, byte-wise or case-insensitive over UTF-8. It
 * returns the index of a match, or the bitwise complement of where the text would go.
 */
#include <cstring>

#include "internal_list.h"
#include "vlibc/error.h"
#include "vlibc/unicode.h"

int VLIBCListBinarySearch(const VLIBC_STR_LIST *pList, int high, int low, const char *szText, int ignoreCase)
{
    if (!pList || !szText || low < 0 || high >= pList->count) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // high = -1 is an empty range: ~0 is -1, which decodes to insertion at 0.
    if (high == -1) {
        return ~0;
    }
    char *const *rgSlots = ListSlots(pList);
    while (low <= high) {
        const int mid = low + (high - low) / 2;
        int cmp;
        if (ignoreCase) {
            cmp = VLIBCUnicodeUTF8StrCaseCmp(szText, rgSlots[mid]);
            // A compare result of -2 ends the search with the insertion point reached so far.
            if (cmp == -2) {
                return ~low;
            }
        } else {
            cmp = strcmp(szText, rgSlots[mid]);
        }
        if (cmp < 0) {
            high = mid - 1;
        } else if (cmp > 0) {
            low = mid + 1;
        } else {
            return mid;
        }
    }
    return ~low;
}
