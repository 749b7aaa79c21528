/*
 * The texts live in the list's one block, so a single free releases all of it.
 */
#include <cstdlib>

#include "vlibc/list.h"

void VLIBCListFree(VLIBC_STR_LIST *pList)
{
    free(pList);
}
