/*
 * Finds a text's index: by binary search in a case-sensitively sorted list, by a linear scan
 * otherwise. It returns -1 when the text is absent.
 */
#include <cstring>

#include "internal_list.h"
#include "vlibc/error.h"

int VLIBCListFind(const VLIBC_STR_LIST *pList, const char *szText)
{
    if (!pList || !szText || pList->mode == VLIBC_LIST_SORTED_NOCASE) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (pList->mode == VLIBC_LIST_SORTED) {
        const int r = VLIBCListBinarySearch(pList, pList->count - 1, 0, szText, 0);
        return r < 0 ? -1 : r;
    }
    char *const *rgSlots = ListSlots(pList);
    for (int i = 0; i < pList->count; ++i) {
        // Placeholder slots are skipped, never compared.
        if (rgSlots[i] != pList->empty && strcmp(rgSlots[i], szText) == 0) {
            return i;
        }
    }
    return -1;
}
