/*
 * Creates an empty unsorted string list in one malloc block of size bytes; sizes below
 * kListMinSize are raised to it.
 */
#include <cstdlib>

#include "internal_list.h"
#include "vlibc/error.h"

VLIBC_STR_LIST *VLIBCListAlloc(int size)
{
    if (size < kListMinSize) {
        size = kListMinSize;
    }
    auto *pList = static_cast<VLIBC_STR_LIST *>(malloc(static_cast<size_t>(size)));
    if (!pList) {
        VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    pList->count = 0;
    pList->mode = VLIBC_LIST_UNSORTED;
    ListLayoutEmpty(pList, size);
    return pList;
}
