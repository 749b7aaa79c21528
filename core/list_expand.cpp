/*
 * Grows a list by copying it into a block twice the size and freeing the old one. The caller must
 * use the returned pointer from then on; on failure the old list is left as it was.
 */
#include <cstdlib>
#include <cstring>

#include "internal_list.h"
#include "vlibc/error.h"

VLIBC_STR_LIST *VLIBCListExpand(VLIBC_STR_LIST *pList)
{
    if (!pList) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // A block is sized by an int: a list that would pass that cannot grow.
    const int64_t newSize = int64_t{pList->size} * 2;
    if (newSize > INT_MAX) {
        VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    auto *pNew = static_cast<VLIBC_STR_LIST *>(malloc(static_cast<size_t>(newSize)));
    if (!pNew) {
        VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    pNew->count = pList->count;
    pNew->mode = pList->mode;
    ListLayoutEmpty(pNew, static_cast<int>(newSize));

    char *const *rgOld = ListSlots(pList);
    char **rgNew = ListSlots(pNew);
    for (int i = 0; i < pList->count; ++i) {
        // Placeholder slots point to the block's own empty marker, so they are pointed at the new
        // block's marker rather than copied as text.
        if (rgOld[i] == pList->empty) {
            rgNew[i] = pNew->empty;
            pNew->free -= kListSlotSize;
            continue;
        }
        rgNew[i] = ListPackText(pNew, rgOld[i], static_cast<int64_t>(strlen(rgOld[i])) + 1);
        pNew->free -= kListSlotSize;
    }
    free(pList);
    return pNew;
}
