#pragma once
// String list: one heap block holding a header, the entry pointers growing
// upward after it and the entries' text packed downward from the block's end.
#include <cstddef>

// Order modes of a list (header word `mode`); any other value behaves as unsorted.
enum : int {
    VLIBC_LIST_UNSORTED = 0,
    VLIBC_LIST_SORTED = 1,           // kept sorted by byte order (strcmp)
    VLIBC_LIST_SORTED_NOCASE = 16,   // kept sorted ignoring case (Unicode collation)
};

struct VLIBC_STR_LIST {
    int size;     // the block's total size in bytes, at least 512
    int count;    // number of entries
    int free;     // bytes between the end of the entry array and the pool top
    int mode;     // order mode, set by the owner before the first insert
    char *top;    // lowest address used by entry text
    char *empty;  // the shared empty string (gaps point here): the block's last byte
};

// The block is handed around whole (stored, doubled, joined): its header layout is fixed, four
// 32-bit words and two pointer-sized words (24 bytes on the 32-bit appliance, 32 on 64-bit).
static_assert(offsetof(VLIBC_STR_LIST, size) == 0);
static_assert(offsetof(VLIBC_STR_LIST, count) == 4);
static_assert(offsetof(VLIBC_STR_LIST, free) == 8);
static_assert(offsetof(VLIBC_STR_LIST, mode) == 12);
static_assert(offsetof(VLIBC_STR_LIST, top) == 16);
static_assert(offsetof(VLIBC_STR_LIST, empty) == 16 + sizeof(void *));
static_assert(sizeof(VLIBC_STR_LIST) == 16 + 2 * sizeof(void *));

VLIBC_STR_LIST *VLIBCListAlloc(int size);
void VLIBCListFree(VLIBC_STR_LIST *pList);
char *VLIBCListGet(const VLIBC_STR_LIST *pList, int index);
int VLIBCListInsert(VLIBC_STR_LIST **ppList, int index, const char *szText);
int VLIBCListAppend(VLIBC_STR_LIST **ppList, const char *szText);
int VLIBCListPrepend(VLIBC_STR_LIST **ppList, const char *szText);
int VLIBCListFind(const VLIBC_STR_LIST *pList, const char *szText);
char *VLIBCListRemove(VLIBC_STR_LIST *pList, int index);
char *VLIBCListRemoveFirst(VLIBC_STR_LIST *pList);
char *VLIBCListRemoveLast(VLIBC_STR_LIST *pList);
VLIBC_STR_LIST *VLIBCListReset(VLIBC_STR_LIST *pList);
int VLIBCListDump2Str(const VLIBC_STR_LIST *pList, const char *szSeparator, char *szBuffer, int size);
int VLIBCListBinarySearch(const VLIBC_STR_LIST *pList, int high, int low, const char *szText, int ignoreCase);
VLIBC_STR_LIST *VLIBCListExpand(VLIBC_STR_LIST *pList);
