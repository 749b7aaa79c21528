/*
 * Returns a pointer into the list's block; growing the list frees that block.
 */
#include "internal_list.h"
#include "vlibc/error.h"

char *VLIBCListGet(const VLIBC_STR_LIST *pList, int index)
{
    if (!pList || index < 0 || index >= pList->count) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return ListSlots(pList)[index];
}
