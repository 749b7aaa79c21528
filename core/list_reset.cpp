/*
 * Empties a list in place, keeping its block size and sort mode; a null list gives null.
 */
#include "internal_list.h"

VLIBC_STR_LIST *VLIBCListReset(VLIBC_STR_LIST *pList)
{
    if (!pList) {
        return nullptr;
    }
    pList->count = 0;
    ListLayoutEmpty(pList, pList->size);
    return pList;
}
