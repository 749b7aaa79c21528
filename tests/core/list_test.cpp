/*
 * Tests the vlibc string list, a single block with a header, then an array of text pointers
 * growing upward and a pool of copied texts growing down from the block's end. The block's last
 * byte is an empty text that gap slots point to. Functions that may grow the list take the address
 * of the list pointer, because growth doubles the block and moves it. ExpectConsistent checks the
 * header's free, top and empty fields against that layout after changes. The tests cover
 * allocation, gaps, growth, self-insertion, overflow, bad arguments, removal and compaction,
 * reset, the sorted modes, and joining entries into a caller's buffer.
 */
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "vlibc/error.h"
#include "vlibc/list.h"

namespace {

// Four 32-bit words and two pointers; one pointer per slot.
constexpr int kHeader = 16 + 2 * sizeof(void *);
// The size of one pointer slot. On 8-byte pointers the header is 32 bytes, so a fresh 512-byte
// block has 480 bytes free.
constexpr int kSlot = sizeof(char *);

// Lets unique_ptr free a list with VLIBCListFree.
struct ListDeleter {
    void operator()(VLIBC_STR_LIST *p) const { VLIBCListFree(p); }
};

// The block's own bookkeeping: free is the gap between the slot array and the pool.
void ExpectConsistent(const VLIBC_STR_LIST *pList)
{
    // free must be exactly the gap between the end of the slot array and top. empty is the block's
    // last byte and must hold '\0'. top reaches empty+1 only when the pool holds no texts.
    const char *pBlock = reinterpret_cast<const char *>(pList);
    const char *pSlotsEnd = pBlock + kHeader + pList->count * kSlot;
    EXPECT_EQ(pList->free, pList->top - pSlotsEnd);
    EXPECT_EQ(pList->empty, pBlock + pList->size - 1);
    EXPECT_EQ(*pList->empty, '\0');
    EXPECT_LE(pList->top, pList->empty + 1);
}

// Copies every entry in index order. Gaps come out as empty strings.
std::vector<std::string> Entries(const VLIBC_STR_LIST *pList)
{
    std::vector<std::string> out;
    for (int i = 0; i < pList->count; ++i) {
        out.emplace_back(VLIBCListGet(pList, i));
    }
    return out;
}

// Sets the mode before appending so every entry is placed by it. Append results are ignored, and
// the caller owns and frees the list.
VLIBC_STR_LIST *ListOf(std::initializer_list<const char *> texts, int mode = VLIBC_LIST_UNSORTED)
{
    VLIBC_STR_LIST *pList = VLIBCListAlloc(512);
    pList->mode = mode;
    for (const char *sz : texts) {
        VLIBCListAppend(&pList, sz);
    }
    return pList;
}

}  // namespace

TEST(StringList, AllocRaisesSmallSizesAndLaysOutAnEmptyBlock)
{
    struct Case {
        const char *name;
        int asked;
        int size;
    };
    // Requests below 512, negative ones included, are raised to 512. Larger sizes are kept.
    for (const Case &c : {Case{"small", 100, 512}, Case{"negative", -5, 512}, Case{"minimum", 512, 512},
                          Case{"larger", 1024, 1024}}) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<VLIBC_STR_LIST, ListDeleter> list(VLIBCListAlloc(c.asked));
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->size, c.size);
        EXPECT_EQ(list->count, 0);
        EXPECT_EQ(list->mode, 0);
        EXPECT_EQ(list->free, c.size - kHeader);
        EXPECT_EQ(list->top, list->empty + 1);
        ExpectConsistent(list.get());
    }
}

TEST(StringList, InsertFarPastTheEndLeavesGapsThatAreNeverFound)
{
    VLIBC_STR_LIST *pList = VLIBCListAlloc(512);
    const int freeBefore = pList->free;
    // Inserting at index 5 into an empty list makes count 6. The pool loses 2 bytes for "x", and
    // the slot array loses all six slots.
    EXPECT_EQ(VLIBCListInsert(&pList, 5, "x"), 5);
    EXPECT_EQ(pList->count, 6);
    EXPECT_EQ(pList->free, freeBefore - 2 - 6 * kSlot);
    for (int i = 0; i < 5; ++i) {
        // Gap slots point at the block's shared empty byte, and Find for "" skips them.
        EXPECT_EQ(VLIBCListGet(pList, i), pList->empty) << i;
    }
    EXPECT_STREQ(VLIBCListGet(pList, 5), "x");
    EXPECT_EQ(VLIBCListFind(pList, ""), -1);
    EXPECT_EQ(VLIBCListFind(pList, "x"), 5);

    // An inserted empty text has a copy of its own and is found, gaps are not.
    EXPECT_EQ(VLIBCListAppend(&pList, ""), 6);
    EXPECT_NE(VLIBCListGet(pList, 6), pList->empty);
    EXPECT_EQ(VLIBCListFind(pList, ""), 6);
    ExpectConsistent(pList);
    VLIBCListFree(pList);
}

TEST(StringList, EmptyTextInsertedFirstIsAnEntryNotAGap)
{
    VLIBC_STR_LIST *pList = VLIBCListAlloc(512);
    EXPECT_EQ(VLIBCListAppend(&pList, ""), 0);
    EXPECT_NE(VLIBCListGet(pList, 0), pList->empty);
    EXPECT_EQ(VLIBCListFind(pList, ""), 0);
    ExpectConsistent(pList);
    VLIBCListFree(pList);
}

TEST(StringList, AppendGrowsThroughSeveralDoublingsKeepingEveryEntry)
{
    VLIBC_STR_LIST *pList = VLIBCListAlloc(512);
    std::vector<std::string> expected;
    int moves = 0;
    for (int i = 0; i < 600; ++i) {
        // Texts of varying length, so a misplaced copy shows.
        expected.push_back("entry-" + std::to_string(i) + std::string(static_cast<size_t>(i % 7), 'a' + i % 26));
        VLIBC_STR_LIST *pBefore = pList;
        ASSERT_EQ(VLIBCListAppend(&pList, expected.back().c_str()), i);
        if (pList != pBefore) {
            ++moves;
        }
    }
    EXPECT_GE(moves, 4);
    // Every move counted is one doubling, so the size must be 512 shifted left by the number of
    // moves.
    EXPECT_EQ(pList->size, 512 << moves);
    EXPECT_EQ(pList->count, 600);
    EXPECT_EQ(Entries(pList), expected);
    ExpectConsistent(pList);
    VLIBCListFree(pList);
}

TEST(StringList, GrowthCarriesGapsOver)
{
    VLIBC_STR_LIST *pList = VLIBCListAlloc(512);
    // Leaves three gaps before "after-gaps". The 600-byte text then forces growth to 1024.
    ASSERT_EQ(VLIBCListInsert(&pList, 3, "after-gaps"), 3);
    const std::string longText(600, 'z');
    ASSERT_EQ(VLIBCListAppend(&pList, longText.c_str()), 4);
    EXPECT_EQ(pList->size, 1024);
    for (int i = 0; i < 3; ++i) {
        // After growth, the gaps must point at the new block's empty byte, not the old one.
        EXPECT_EQ(VLIBCListGet(pList, i), pList->empty) << i;
    }
    EXPECT_STREQ(VLIBCListGet(pList, 3), "after-gaps");
    EXPECT_EQ(VLIBCListGet(pList, 4), longText);
    EXPECT_EQ(VLIBCListFind(pList, ""), -1);
    ExpectConsistent(pList);
    VLIBCListFree(pList);
}

TEST(StringList, InsertingAnEntryOfTheSameListWhileItGrows)
{
    VLIBC_STR_LIST *pList = VLIBCListAlloc(512);
    const std::string text(200, 'q');
    // Two 201-byte copies use most of the 512-byte block.
    VLIBCListAppend(&pList, text.c_str());
    VLIBCListAppend(&pList, text.c_str());
    // The third copy does not fit: the source text lives in the block being replaced.
    ASSERT_EQ(VLIBCListAppend(&pList, VLIBCListGet(pList, 0)), 2);
    EXPECT_EQ(pList->size, 1024);
    EXPECT_EQ(Entries(pList), std::vector<std::string>(3, text));
    VLIBCListFree(pList);
}

TEST(StringList, InsertInTheMiddleShiftsTheFollowingEntries)
{
    VLIBC_STR_LIST *pList = ListOf({"a", "c"});
    // In unsorted mode the index is honored: "b" lands at 1, and "c" shifts to 2.
    EXPECT_EQ(VLIBCListInsert(&pList, 1, "b"), 1);
    EXPECT_EQ(VLIBCListPrepend(&pList, "0"), 0);
    EXPECT_EQ(Entries(pList), (std::vector<std::string>{"0", "a", "b", "c"}));
    ExpectConsistent(pList);
    VLIBCListFree(pList);
}

TEST(StringList, SizeArithmeticBeyondWhatAnIntHoldsFailsCleanly)
{
    VLIBC_STR_LIST *pList = ListOf({"kept"});
    VLIBC_STR_LIST *pBefore = pList;
    VLIBCErrorSet(0, nullptr, 0);
    // Each index asks for a slot array far beyond what the block can hold. The insert must fail
    // with VLIBC_ERR_OUT_OF_MEMORY, keep the same block, and leave "kept" in place.
    for (int index : {INT_MAX, INT_MAX / 8}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(VLIBCListInsert(&pList, index, "x"), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_OUT_OF_MEMORY);
        EXPECT_EQ(pList, pBefore);
        EXPECT_EQ(Entries(pList), std::vector<std::string>{"kept"});
    }
    VLIBCListFree(pList);
}

TEST(StringList, InvalidArgumentsAreRefusedAndLeaveTheListAlone)
{
    VLIBC_STR_LIST *pList = ListOf({"a"});
    VLIBC_STR_LIST *pNull = nullptr;
    // Each check clears the error code afterwards, so the next check sees only its own call's
    // code, and each one verifies the list is unchanged.
    auto check = [&](const char *name, bool failed) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(failed);
        EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
        EXPECT_EQ(Entries(pList), std::vector<std::string>{"a"});
        VLIBCErrorSet(0, nullptr, 0);
    };
    VLIBCErrorSet(0, nullptr, 0);
    check("insert null address", VLIBCListInsert(nullptr, 0, "x") == -1);
    check("insert null list", VLIBCListInsert(&pNull, 0, "x") == -1);
    check("insert negative index", VLIBCListInsert(&pList, -1, "x") == -1);
    check("insert null text", VLIBCListInsert(&pList, 0, nullptr) == -1);
    check("append null text", VLIBCListAppend(&pList, nullptr) == -1);
    check("prepend null list", VLIBCListPrepend(&pNull, "x") == -1);
    check("get past the end", VLIBCListGet(pList, 1) == nullptr);
    check("get negative", VLIBCListGet(pList, -1) == nullptr);
    check("get null list", VLIBCListGet(nullptr, 0) == nullptr);
    check("find null text", VLIBCListFind(pList, nullptr) == -1);
    check("remove past the end", VLIBCListRemove(pList, 1) == nullptr);
    check("remove first of null", VLIBCListRemoveFirst(nullptr) == nullptr);
    VLIBCListFree(pList);
}

TEST(StringList, AnEmptyTextInsertedFirstIsNotTakenForAGap)
{
    VLIBC_STR_LIST *pList = VLIBCListAlloc(512);
    const int freeBefore = pList->free;
    EXPECT_EQ(VLIBCListAppend(&pList, ""), 0);
    EXPECT_NE(VLIBCListGet(pList, 0), pList->empty);
    EXPECT_EQ(*pList->empty, '\0');
    EXPECT_EQ(VLIBCListFind(pList, ""), 0);
    // The empty text takes two pool bytes and one slot here.
    EXPECT_EQ(pList->free, freeBefore - 2 - kSlot);
    ExpectConsistent(pList);

    // A doubling packs it first again and must keep it apart the same way.
    const std::string text(300, 'e');
    VLIBCListAppend(&pList, text.c_str());
    VLIBCListAppend(&pList, text.c_str());
    ASSERT_GT(pList->size, 512);
    EXPECT_NE(VLIBCListGet(pList, 0), pList->empty);
    EXPECT_EQ(VLIBCListFind(pList, ""), 0);
    ExpectConsistent(pList);
    VLIBCListFree(pList);
}

TEST(StringList, RemoveReturnsTheTextAndFreesOnlyItsSlotUntilTheNextDoubling)
{
    VLIBC_STR_LIST *pList = ListOf({"one", "two", "three"});
    const int freeBefore = pList->free;
    char *szRemoved = VLIBCListRemove(pList, 1);
    ASSERT_NE(szRemoved, nullptr);
    EXPECT_STREQ(szRemoved, "two");
    EXPECT_EQ(pList->count, 2);
    // Removing gives back only the slot. The text's pool bytes stay in use, so the returned text
    // is still readable in the block.
    EXPECT_EQ(pList->free, freeBefore + kSlot);
    EXPECT_EQ(Entries(pList), (std::vector<std::string>{"one", "three"}));
    ExpectConsistent(pList);

    // From here on only pGrown is used and freed.
    VLIBC_STR_LIST *pGrown = VLIBCListExpand(pList);
    ASSERT_NE(pGrown, nullptr);
    // Compacted: only "one" and "three" occupy the pool now.
    EXPECT_EQ(pGrown->free, 1024 - kHeader - 2 * kSlot - 4 - 6);
    EXPECT_EQ(Entries(pGrown), (std::vector<std::string>{"one", "three"}));
    ExpectConsistent(pGrown);

    EXPECT_STREQ(VLIBCListRemoveFirst(pGrown), "one");
    EXPECT_STREQ(VLIBCListRemoveLast(pGrown), "three");
    EXPECT_EQ(pGrown->count, 0);
    VLIBCErrorSet(0, nullptr, 0);
    // Removing from an empty list returns null with VLIBC_ERR_BAD_PARAMETER.
    EXPECT_EQ(VLIBCListRemove(pGrown, 0), nullptr);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(VLIBCListRemoveLast(pGrown), nullptr);
    VLIBCListFree(pGrown);
}

TEST(StringList, ResetEmptiesButKeepsSizeAndMode)
{
    VLIBC_STR_LIST *pList = VLIBCListAlloc(512);
    pList->mode = VLIBC_LIST_SORTED;
    const std::string text(300, 'r');
    for (int i = 0; i < 5; ++i) {
        // Five 301-byte texts grow the block from 512 to 1024 and then to 2048.
        VLIBCListAppend(&pList, text.c_str());
    }
    ASSERT_EQ(pList->size, 2048);
    // Reset returns the same block with no entries and a full pool, keeping the grown size and the
    // mode. A null list gives null, and freeing a null list is accepted.
    EXPECT_EQ(VLIBCListReset(pList), pList);
    EXPECT_EQ(pList->size, 2048);
    EXPECT_EQ(pList->count, 0);
    EXPECT_EQ(pList->mode, VLIBC_LIST_SORTED);
    EXPECT_EQ(pList->free, 2048 - kHeader);
    ExpectConsistent(pList);
    EXPECT_EQ(VLIBCListAppend(&pList, "again"), 0);
    EXPECT_EQ(VLIBCListReset(nullptr), nullptr);
    VLIBCListFree(pList);
    VLIBCListFree(nullptr);
}

TEST(StringList, SortedModesPlaceEntriesBySearch)
{
    VLIBC_STR_LIST *pList = VLIBCListAlloc(512);
    pList->mode = VLIBC_LIST_SORTED;
    // In a sorted mode the index argument is ignored, and the position comes from a search: "c" at
    // requested index 7 lands at 0.
    EXPECT_EQ(VLIBCListInsert(&pList, 7, "c"), 0);
    EXPECT_EQ(VLIBCListInsert(&pList, 0, "a"), 0);
    EXPECT_EQ(VLIBCListAppend(&pList, "b"), 1);
    EXPECT_EQ(Entries(pList), (std::vector<std::string>{"a", "b", "c"}));
    char *szFirstB = VLIBCListGet(pList, 1);
    // A second equal entry goes before the one found.
    EXPECT_EQ(VLIBCListAppend(&pList, "b"), 1);
    EXPECT_NE(VLIBCListGet(pList, 1), szFirstB);
    EXPECT_EQ(VLIBCListGet(pList, 2), szFirstB);
    EXPECT_EQ(VLIBCListFind(pList, "c"), 3);
    EXPECT_EQ(VLIBCListFind(pList, "bb"), -1);
    // A miss returns the complement of the insertion point: "bb" would go at 3, so the result is
    // ~3.
    EXPECT_EQ(VLIBCListBinarySearch(pList, pList->count - 1, 0, "bb", 0), ~3);
    EXPECT_EQ(VLIBCListBinarySearch(pList, pList->count - 1, 0, "0", 0), ~0);
    EXPECT_EQ(VLIBCListBinarySearch(pList, pList->count - 1, 0, "d", 0), ~4);
    VLIBCListFree(pList);

    pList = VLIBCListAlloc(512);
    // For an empty list, with the high index -1, the result is -1, which equals ~0: insertion at
    // 0.
    EXPECT_EQ(VLIBCListBinarySearch(pList, -1, 0, "x", 0), -1);
    pList->mode = VLIBC_LIST_SORTED_NOCASE;
    for (const char *sz : {"b", "C", "a", "Ä"}) {
        VLIBCListAppend(&pList, sz);
    }
    // The no-case mode orders "C" after "b", and places "Ä" between "a" and "b".
    EXPECT_EQ(Entries(pList), (std::vector<std::string>{"a", "Ä", "b", "C"}));
    EXPECT_EQ(VLIBCListBinarySearch(pList, pList->count - 1, 0, "B", 1), 2);
    VLIBCErrorSet(0, nullptr, 0);
    // Find refuses a no-case sorted list with VLIBC_ERR_BAD_PARAMETER, so such a list is searched
    // with VLIBCListBinarySearch.
    EXPECT_EQ(VLIBCListFind(pList, "b"), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    VLIBCListFree(pList);
}

TEST(StringList, Dump2StrJoinsWhatFitsWithItsTerminator)
{
    struct Case {
        const char *name;
        std::vector<const char *> entries;
        const char *separator;
        int size;
        int result;
        const char *text;
        int code;
    };
    // size counts the terminator, and the result is the joined length. When the terminator does
    // not fit, the call returns -1 but leaves the entries that fit, for example "a--b" with size
    // 7.
    const Case cases[] = {
        {"fits with terminator", {"a", "b", "c"}, "--", 8, 7, "a--b--c", 0},
        {"no room for terminator", {"a", "b", "c"}, "--", 7, -1, "a--b", VLIBC_ERR_LIST_TOO_LONG},
        {"first entry too long", {"abcdef"}, ",", 6, -1, "", VLIBC_ERR_LIST_TOO_LONG},
        {"empty separator", {"ab", "cd"}, "", 5, 4, "abcd", 0},
        {"html separator", {"x", "y"}, "<br>", 64, 6, "x<br>y", 0},
        {"empty list", {}, "--", 1, 0, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VLIBC_STR_LIST *pList = VLIBCListAlloc(512);
        for (const char *sz : c.entries) {
            VLIBCListAppend(&pList, sz);
        }
        // One sentinel byte past size shows whether anything was written beyond the allowed area.
        std::vector<char> buffer(static_cast<size_t>(c.size) + 1, 'X');
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCListDump2Str(pList, c.separator, buffer.data(), c.size), c.result);
        EXPECT_STREQ(buffer.data(), c.text);
        EXPECT_EQ(buffer[static_cast<size_t>(c.size)], 'X');  // nothing written past size
        EXPECT_EQ(VLIBCErrorCodeGet(), c.code);
        VLIBCListFree(pList);
    }
}

TEST(StringList, Dump2StrJoinsGapsAsEmptyTextsAndRefusesBadArguments)
{
    VLIBC_STR_LIST *pList = VLIBCListAlloc(512);
    VLIBCListInsert(&pList, 2, "x");
    char buffer[16];
    // The two gaps join as empty texts, giving "||x" with length 3.
    EXPECT_EQ(VLIBCListDump2Str(pList, "|", buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "||x");

    VLIBCErrorSet(0, nullptr, 0);
    // A zero size is refused, as are a null separator, a null list and a null buffer.
    EXPECT_EQ(VLIBCListDump2Str(pList, "|", buffer, 0), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(VLIBCListDump2Str(pList, nullptr, buffer, sizeof buffer), -1);
    EXPECT_EQ(VLIBCListDump2Str(nullptr, "|", buffer, sizeof buffer), -1);
    EXPECT_EQ(VLIBCListDump2Str(pList, "|", nullptr, sizeof buffer), -1);
    VLIBCListFree(pList);
}
