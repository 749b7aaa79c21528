#pragma once
// Layout arithmetic shared by the string-list units.
#include <climits>
#include <cstdint>
#include <cstring>

#include "vlibc/list.h"

inline constexpr int kListMinSize = 512;
inline constexpr int kListHeaderSize = static_cast<int>(sizeof(VLIBC_STR_LIST));
inline constexpr int kListSlotSize = static_cast<int>(sizeof(char *));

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
    pList->free = size - kListHeaderSize;
    pList->empty = pBlock + size - 1;
    *pList->empty = '\0';
    pList->top = pBlock + size;
}

// Pool bytes that packing a text of n bytes (terminator included) costs now.
// The first text packed ends on the block's last byte, the shared empty string;
// an empty text there would read as a gap, so it gets its own byte below.
inline int64_t ListPackCost(const VLIBC_STR_LIST *pList, int64_t n)
{
    return (n == 1 && pList->top == pList->empty + 1) ? 2 : n;
}

// Packs a copy of the text onto the pool and returns it; the caller has checked the room.
inline char *ListPackText(VLIBC_STR_LIST *pList, const char *szText, int64_t n)
{
    const int64_t cost = ListPackCost(pList, n);
    pList->top -= cost;
    memcpy(pList->top, szText, static_cast<size_t>(n));
    pList->free -= static_cast<int>(cost);
    return pList->top;
}
