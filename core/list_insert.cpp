/*
 * Inserts a copy of a text at an index, or at its sorted place in a sorted list. The block grows
 * by VLIBCListExpand while space is short, and the possibly moved block is stored back through
 * ppList. An index past the end fills the gap with empty placeholders. Append and Prepend pass
 * count and 0.
 */
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal_list.h"
#include "vlibc/error.h"

int VLIBCListInsert(VLIBC_STR_LIST **ppList, int index, const char *szText)
{
    if (!ppList || !*ppList || index < 0 || !szText) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    VLIBC_STR_LIST *pList = *ppList;
    const size_t textLen = strlen(szText);
    // textLen + 1 must still fit in an int.
    if (textLen >= INT_MAX) {
        VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    const int64_t n = static_cast<int64_t>(textLen) + 1;

    if (pList->mode == VLIBC_LIST_SORTED || pList->mode == VLIBC_LIST_SORTED_NOCASE) {
        const int r = VLIBCListBinarySearch(pList, pList->count - 1, 0, szText,
                                            pList->mode == VLIBC_LIST_SORTED_NOCASE);
        // A sorted list ignores the caller's index: a match goes before the equal entry, a miss at
        // the decoded complement (-3 gives 2).
        index = r >= 0 ? r : ~r;
    }

    // In 64 bits: a far index or a long text must not wrap into a small need.
    const int64_t slots = index < pList->count ? 1 : int64_t{index} - pList->count + 1;
    // Past the end, the gap also takes slots: with count 2 and index 5, slots 2 through 5 make 4.
    const int64_t need = ListPackCost(pList, n) + slots * kListSlotSize;
    if (pList->free < need) {
        // Fail before growing when even the largest block an int can size would not do.
        int64_t maxSize = pList->size;
        // The largest block that doubling reaches without passing INT_MAX, the same limit
        // VLIBCListExpand enforces.
        while (maxSize * 2 <= INT_MAX) {
            maxSize *= 2;
        }
        if (need + 1 > maxSize - kListHeaderSize) {
            VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
    }
    // Growing frees the old block: text taken from this list must be kept apart first.
    std::unique_ptr<char, decltype(&free)> ownCopy(nullptr, &free);
    const auto textAddr = reinterpret_cast<uintptr_t>(szText);
    const auto blockAddr = reinterpret_cast<uintptr_t>(pList);
    // The text is copied only when the block will be replaced and the text lies inside it.
    if (pList->free < need && textAddr >= blockAddr && textAddr < blockAddr + static_cast<uintptr_t>(pList->size)) {
        ownCopy.reset(strdup(szText));
        if (!ownCopy) {
            VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        szText = ownCopy.get();
    }
    // Each expansion doubles the block; the cost is checked again after each one.
    while (pList->free < ListPackCost(pList, n) + slots * kListSlotSize) {
        VLIBC_STR_LIST *pNew = VLIBCListExpand(pList);
        if (!pNew) {
            VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        pList = pNew;
        *ppList = pList;
    }

    char *pCopy = ListPackText(pList, szText, n);
    char **rgSlots = ListSlots(pList);
    if (index < pList->count) {
        memmove(&rgSlots[index + 1], &rgSlots[index], sizeof(char *) * static_cast<size_t>(pList->count - index));
        pList->count += 1;
    } else {
        for (int i = pList->count; i < index; ++i) {
            rgSlots[i] = pList->empty;
        }
        pList->count = index + 1;
    }
    rgSlots[index] = pCopy;
    // Only the slots are charged here.
    pList->free -= static_cast<int>(slots * kListSlotSize);
    return index;
}

int VLIBCListAppend(VLIBC_STR_LIST **ppList, const char *szText)
{
    if (!ppList || !*ppList || !szText) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return VLIBCListInsert(ppList, (*ppList)->count, szText);
}

int VLIBCListPrepend(VLIBC_STR_LIST **ppList, const char *szText)
{
    if (!ppList || !*ppList || !szText) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    return VLIBCListInsert(ppList, 0, szText);
}
