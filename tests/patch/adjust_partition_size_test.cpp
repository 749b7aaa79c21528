// Resizing of the MTD patch table: erase blocks move from rows with room to spare to the rows
// whose image does not fit, then the movable rows are placed after each other again.
#include <gtest/gtest.h>

#include <cstring>

#include "mtd_patch.h"

namespace {

constexpr uint32_t kBlock = 0x10000;
constexpr uint32_t kBase = 0xF8000000;

class AdjustPartitionSize : public ::testing::Test {
protected:
    void SetUp() override
    {
        gEraseBlockSize = kBlock;
        std::memset(rows, 0, sizeof rows);
        // The appliance's layout in blocks: 4, 32, 25, 1, 1, 1.
        const struct { const char *part; uint32_t start, blocks; } layout[] = {
            {"RedBoot", 0, 4}, {"zImage", 4, 32}, {"rd.gz", 36, 25},
            {"vendor", 61, 1}, {"RedBoot Config", 62, 1}, {"FIS Directory", 63, 1},
        };
        for (int i = 0; i < 6; ++i) {
            rows[i] = {layout[i].part, layout[i].part, kBase + layout[i].start * kBlock, 0,
                       layout[i].blocks * kBlock, 0, 0, 0, 1};
        }
    }

    UPDT_PATCH_INFO rows[UPDT_MTD_PATCH_ROWS];
};

TEST_F(AdjustPartitionSize, BorrowsFromTheLargestBalanceFirstInOrder)
{
    rows[0].balance = 5;
    rows[1].balance = 5;
    rows[2].balance = -3;
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(rows, 6), 0);

    EXPECT_EQ(rows[0].nadjust, -2);
    EXPECT_EQ(rows[1].nadjust, -1);
    EXPECT_EQ(rows[2].nadjust, 3);
    EXPECT_EQ(rows[0].balance, 3);
    EXPECT_EQ(rows[1].balance, 4);
    EXPECT_EQ(rows[2].balance, 0);
    // RedBoot keeps its start and loses 2 blocks; zImage starts 2 blocks lower and loses 1;
    // rd.gz starts 3 blocks lower and gains 3.
    EXPECT_EQ(rows[0].start, kBase);
    EXPECT_EQ(rows[0].size, 2 * kBlock);
    EXPECT_EQ(rows[1].start, kBase + 2 * kBlock);
    EXPECT_EQ(rows[1].size, 31 * kBlock);
    EXPECT_EQ(rows[2].start, kBase + 33 * kBlock);
    EXPECT_EQ(rows[2].size, 28 * kBlock);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rows[i].fneedupdate, 1) << rows[i].part;
    }
    for (int i = 3; i < 6; ++i) {
        EXPECT_EQ(rows[i].fneedupdate, 0) << rows[i].part;
        EXPECT_EQ(rows[i].nadjust, 0) << rows[i].part;
    }
    EXPECT_EQ(rows[5].start, kBase + 63 * kBlock);
}

TEST_F(AdjustPartitionSize, GrowingRowPushesTheRowsAfterIt)
{
    rows[1].balance = -2;
    rows[2].balance = 4;
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(rows, 6), 0);
    EXPECT_EQ(rows[0].fneedupdate, 0);
    EXPECT_EQ(rows[1].start, kBase + 4 * kBlock);
    EXPECT_EQ(rows[1].size, 34 * kBlock);
    EXPECT_EQ(rows[2].start, kBase + 38 * kBlock);
    EXPECT_EQ(rows[2].size, 23 * kBlock);
    EXPECT_EQ(rows[2].fneedupdate, 1);
    EXPECT_EQ(rows[3].start, kBase + 61 * kBlock);
}

TEST_F(AdjustPartitionSize, FixedRowBorrowsButKeepsItsPlace)
{
    rows[3].balance = -1;   // vendor
    rows[2].balance = 2;
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(rows, 6), 0);
    EXPECT_EQ(rows[3].nadjust, 1);
    EXPECT_EQ(rows[3].start, kBase + 61 * kBlock);
    EXPECT_EQ(rows[3].size, kBlock);
    EXPECT_EQ(rows[2].size, 24 * kBlock);
    EXPECT_EQ(rows[2].fneedupdate, 1);
}

TEST_F(AdjustPartitionSize, NoDonorLeft)
{
    struct Case {
        const char *name;
        int32_t balances[6];
    } const cases[] = {
        {"every other movable row at 0", {0, -1, 0, 5, 5, 5}},
        {"fixed rows never give", {-1, 0, 0, 9, 9, 9}},
        {"not enough in all", {1, -3, 1, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        for (int i = 0; i < 6; ++i) {
            rows[i].balance = c.balances[i];
        }
        EXPECT_EQ(ErrUPDTAdjustPartitionSize(rows, 6), -1);
    }
}

TEST_F(AdjustPartitionSize, RowNamedLikeTheBootLoaderImageNeverGives)
{
    rows[0].part = "redboot.msys";
    rows[0].balance = 9;
    rows[1].balance = -1;
    rows[2].balance = 1;
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(rows, 6), 0);
    EXPECT_EQ(rows[0].nadjust, 0);
    EXPECT_EQ(rows[2].nadjust, -1);
}

TEST_F(AdjustPartitionSize, PlacesOutsideTheAddressSpaceAreRefused)
{
    // A directory that puts zImage first at address 0 and RedBoot after it also at 0: when zImage
    // gives a block, RedBoot would have to start one block below address 0.
    std::swap(rows[0], rows[1]);
    rows[0].start = 0;
    rows[0].balance = 1;
    rows[1].start = 0;
    rows[1].balance = -1;
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(rows, 6), -1);
    EXPECT_EQ(rows[1].start, 0u) << "a refused placement changes no row";
    EXPECT_EQ(rows[0].size, 32 * kBlock);
}

}  // namespace
