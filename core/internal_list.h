#pragma once
// Layout arithmetic shared by the string-list units.
#include <climits>
#include <cstdint>

#include "vlibc/list.h"

inline constexpr int kListMinSize = 512;
inline constexpr int kListHeaderSize = static_cast<int>(sizeof(VLIBC_STR_LIST));
inline constexpr int kListSlotSize = static_cast<int>(sizeof(char *));
// The shared empty string owns the block's last byte; the pool starts below it,
// so no entry's text can be mistaken for a gap.
inline constexpr int kListEmptySize = 1;

inline char **ListSlots(VLIBC_STR_LIST *pList)
{
    return reinterpret_cast<char **>(pList + 1);
}

inline char *const *ListSlots(const VLIBC_STR_LIST *pList)
{
    return reinterpret_cast<char *const *>(pList + 1);
}

// Lays out an empty list over a block of `size` bytes, keeping count and mode.
inline void ListLayoutEmpty(VLIBC_STR_LIST *pList, int size)
{
    char *pBlock = reinterpret_cast<char *>(pList);
    pList->size = size;
    pList->free = size - kListHeaderSize - kListEmptySize;
    pList->empty = pBlock + size - 1;
    *pList->empty = '\0';
    pList->top = pList->empty;
}
