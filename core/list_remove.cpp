/*
 * Removes the entry at an index and shifts the later slots down one place. It returns the entry's
 * text, which points into the list's block and lives no longer than it.
 */
#include <cstring>

#include "internal_list.h"
#include "vlibc/error.h"

char *VLIBCListRemove(VLIBC_STR_LIST *pList, int index)
{
    if (!pList || index < 0 || index >= pList->count) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    char **rgSlots = ListSlots(pList);
    char *szText = rgSlots[index];
    memmove(&rgSlots[index], &rgSlots[index + 1], sizeof(char *) * static_cast<size_t>(pList->count - index - 1));
    pList->count -= 1;
    // Only the slot's share of free space comes back.
    pList->free += kListSlotSize;
    return szText;
}

char *VLIBCListRemoveFirst(VLIBC_STR_LIST *pList)
{
    if (!pList) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return VLIBCListRemove(pList, 0);
}

char *VLIBCListRemoveLast(VLIBC_STR_LIST *pList)
{
    if (!pList) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    // On an empty list the index is -1, which VLIBCListRemove rejects as a bad parameter.
    return VLIBCListRemove(pList, pList->count - 1);
}
