// The emulated flash as the eight-partition driver: its format, partition and table requests,
// issued with the driver's own request numbers through the test program's request adaptor.
#include "vxtesting/flash.h"
#include "vxtesting/msys_requests.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <numeric>
#include "vxtesting/emulation.h"

VXT_MSYS_REQUESTS_ADAPTOR();

namespace {

using vxt::FlashEmulator;
using vxt::FlashFault;
using vxt::FlashLayout;
using vxt::FlashOp;

// Format and Partition count in 16 KiB units; the MSys layout fills 967 of them. A table holds a
// size and a data length for each of eight partitions, at 2i and 2i+1.
constexpr uint32_t kUnit = 16384;
using Table = std::array<uint32_t, 16>;
using Units = std::array<uint32_t, 8>;

struct Fd {
    int fd;
    explicit Fd(const std::string &path, int flags = O_RDWR) : fd(open(path.c_str(), flags)) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The unit count is passed as the ioctl argument's value, not through a pointer.
int Format(int fd, unsigned long units)
{
    return ioctl(fd, vxt::kMSysFormatRequest, units) == 0 ? 0 : errno;
}

// The units are taken by value, and the request gets a pointer to this copy's eight counts.
int Partition(int fd, Units units)
{
    return ioctl(fd, vxt::kMSysPartitionRequest, units.data()) == 0 ? 0 : errno;
}

int GetTable(int fd, Table &table)
{
    return ioctl(fd, vxt::kMSysGetTableRequest, table.data()) == 0 ? 0 : errno;
}

class FlashMSysTest : public ::testing::Test {
protected:
    // Each test starts from the eight-partition layout.
    FlashEmulator flash{FlashLayout::MSys()};
};

TEST_F(FlashMSysTest, TableReportsTheLayoutsEightPartitions)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    Fd dev(flash.Device(0));
    ASSERT_GE(dev.fd, 0) << strerror(errno);
    Table table{};
    ASSERT_EQ(0, GetTable(dev.fd, table));
    const auto &parts = flash.Layout().partitions;
    ASSERT_EQ(8u, parts.size());
    // The partition sizes converted to units must add up to the 967 that fill the flash.
    uint64_t units = 0;
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(parts[i].size, table[2 * i]) << parts[i].name;
        EXPECT_EQ(parts[i].dataLength, table[2 * i + 1]) << parts[i].name;
        units += parts[i].size / kUnit;
    }
    EXPECT_EQ(967u, units) << "the layout fills the flash";
    EXPECT_FALSE(flash.Directory().size()) << "no FIS directory on this flash";
    EXPECT_EQ(1u, flash.Journal(FlashOp::GetTable).size());
}

TEST_F(FlashMSysTest, FormatErasesAndPartitionDividesTheUnits)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // Random content in partition 1, so the format's erase has something to remove.
    const auto old = FlashEmulator::RandomBytes(flash.WindowOf(1).size, 3);
    flash.SetPartitionContent(1, old);
    Fd dev(flash.Device(0));
    ASSERT_EQ(0, Format(dev.fd, 967));
    EXPECT_EQ(0u, flash.WindowOf(1).size) << "no partitions between format and partition";
    // Seven partitions of 1 to 7 units take 28, and 939 more make the 967 formatted.
    const Units units{1, 2, 3, 4, 5, 6, 7, 939};
    ASSERT_EQ(0, Partition(dev.fd, units));
    uint32_t address = 0;
    // The windows follow one another from address 0: mtd0 at 0, mtd1 at 16384, mtd2 at 49152, and
    // so on, each starting with a data length of 0.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(address, flash.WindowOf(i).address) << "mtd" << i;
        EXPECT_EQ(units[i] * kUnit, flash.WindowOf(i).size) << "mtd" << i;
        EXPECT_EQ(0u, flash.DataLength(i)) << "mtd" << i;
        address += units[i] * kUnit;
    }
    const auto image = flash.Image();
    EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](uint8_t b) { return b == 0xFF; }));
    Table table{};
    ASSERT_EQ(0, GetTable(dev.fd, table));
    // Entry 14 is partition 7's size: 939 × 16384.
    EXPECT_EQ(939 * kUnit, table[14]);

    flash.Reboot();
    EXPECT_EQ(939 * kUnit, flash.WindowOf(7).size) << "the driver keeps its table over a reboot";
}

TEST_F(FlashMSysTest, RefusedRequestsChangeNothing)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    Fd dev(flash.Device(0));
    Fd other(flash.Device(1));
    Fd readOnly(flash.Device(0), O_RDONLY);
    const auto before = flash.Image();
    // Each row must fail with its own errno; afterwards the image and partition 7's window must be
    // as they were before any row ran.
    struct Row { const char *name; int fd; int (*request)(int); int error; } const rows[] = {
        {"format for more units than the flash has", dev.fd, [](int fd) { return Format(fd, 968); }, EINVAL},
        {"format for no units", dev.fd, [](int fd) { return Format(fd, 0); }, EINVAL},
        {"partition without a format", dev.fd, [](int fd) { return Partition(fd, Units{1, 1, 1, 1, 1, 1, 1, 1}); }, EINVAL},
        {"format on another partition's device", other.fd, [](int fd) { return Format(fd, 967); }, ENOTTY},
        {"format on a read-only descriptor", readOnly.fd, [](int fd) { return Format(fd, 967); }, EPERM},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.error, r.request(r.fd)) << r.name;
    EXPECT_TRUE(flash.Image() == before);
    EXPECT_EQ(flash.Layout().partitions[7].size, flash.WindowOf(7).size);

    // After a format of 10 units, partitions adding up to 11 (7+4) are refused and ones adding up
    // to 10 (7+3) are accepted.
    ASSERT_EQ(0, Format(dev.fd, 10));
    EXPECT_EQ(EINVAL, Partition(dev.fd, Units{1, 1, 1, 1, 1, 1, 1, 4})) << "more units than formatted";
    EXPECT_EQ(0, Partition(dev.fd, Units{1, 1, 1, 1, 1, 1, 1, 3}));
}

TEST_F(FlashMSysTest, FaultPlanAndPowerCutCoverTheRequests)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    Fd dev(flash.Device(0));
    flash.AddFault(FlashFault::Fail(FlashOp::Partition, 1, EIO));
    ASSERT_EQ(0, Format(dev.fd, 967));
    // A planted failure on the first Partition request: the format before it still succeeds, and
    // the 967 units (7×100+267) are never applied.
    EXPECT_EQ(EIO, Partition(dev.fd, Units{100, 100, 100, 100, 100, 100, 100, 267}));
    EXPECT_EQ(0u, flash.WindowOf(0).size) << "a failed partition request leaves the device unpartitioned";

    // The format completes and returns 0, then the power is off, so GetTable fails with EIO until
    // the reboot.
    flash.AddFault(FlashFault::PowerCutAfter(FlashOp::Format, 1));
    ASSERT_EQ(0, Format(dev.fd, 967));
    Table table{};
    EXPECT_EQ(EIO, GetTable(dev.fd, table));
    flash.Reboot();
    Fd again(flash.Device(0));
    ASSERT_EQ(0, GetTable(again.fd, table));
    // An all-zero table after the reboot shows the format survived and no partition followed it.
    EXPECT_EQ(0u, std::accumulate(table.begin(), table.end(), 0u)) << "formatted, never partitioned";
}

TEST_F(FlashMSysTest, WritesReplaceBytesAndExtendTheDataLength)
{
    Fd dev(flash.Device(1));
    const auto first = FlashEmulator::RandomBytes(100, 1);
    const auto second = FlashEmulator::RandomBytes(50, 2);
    ASSERT_EQ(100, pwrite(dev.fd, first.data(), first.size(), 0x200000));
    // The second write replaces the first 50 bytes outright; bytes 50 to 99 of the first write
    // remain, and the data length ends at the furthest byte written, 0x200000 + 100.
    ASSERT_EQ(50, pwrite(dev.fd, second.data(), second.size(), 0x200000));
    const auto bytes = flash.PartitionBytes(1);
    EXPECT_TRUE(std::equal(second.begin(), second.end(), bytes.begin() + 0x200000));
    EXPECT_TRUE(std::equal(first.begin() + 50, first.end(), bytes.begin() + 0x200000 + 50));
    EXPECT_EQ(0x200000u + 100, flash.DataLength(1));
}

// Writes replace bytes here: one that changes a byte is undone by a restore of the snapshot saved
// just before, and one of the bytes already there leaves the flash as it was.
TEST_F(FlashMSysTest, RestoreUndoesWritesSinceTheSnapshot)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    flash.SetPartitionContent(1, FlashEmulator::RandomBytes(flash.WindowOf(1).size, 9));
    const auto image = flash.Image();
    const FlashEmulator::Snapshot saved = flash.Save();
    const auto window = flash.WindowOf(1);
    // same is partition 1's first three 4096-byte pages as they are now; other differs only in one
    // byte of the second page.
    std::vector<uint8_t> same(image.begin() + window.address, image.begin() + window.address + 3 * 4096);
    std::vector<uint8_t> other = same;
    other[4096 + 17] ^= 0x5A;
    // Alternating the two inputs covers a restore after a write that changed nothing and after one
    // that did, each twice.
    for (const auto *bytes : {&same, &other, &same, &other}) {
        {
            Fd one(flash.Device(1));
            ASSERT_EQ(static_cast<ssize_t>(bytes->size()), pwrite(one.fd, bytes->data(), bytes->size(), 0));
        }
        // The image is still the saved one only after writing the same bytes.
        EXPECT_EQ(bytes == &same, flash.Image() == image);
        flash.Restore(saved);
        EXPECT_TRUE(flash.Image() == image) << (bytes == &same ? "same bytes" : "other bytes");
    }
}

// A restored snapshot is the flash and the driver's table as they were saved, as a new emulator
// would start: no journal, no fault left to fire, the power on.
TEST_F(FlashMSysTest, RestoreBringsBackTheBytesAndTheDriversTable)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    flash.SetPartitionContent(1, FlashEmulator::RandomBytes(flash.WindowOf(1).size, 5));
    const auto image = flash.Image();
    const FlashEmulator::Snapshot layout = flash.Save();
    {
        Fd dev(flash.Device(0));
        ASSERT_EQ(0, Format(dev.fd, 967));
    }
    const FlashEmulator::Snapshot formatted = flash.Save();
    {
        Fd dev(flash.Device(0));
        ASSERT_EQ(0, Partition(dev.fd, Units{100, 100, 100, 100, 100, 100, 100, 267}));
        Fd one(flash.Device(1));
        ASSERT_EQ(16, pwrite(one.fd, image.data(), 16, 0));
    }
    // Planted after the last save: a restore must drop both, and the two GetTable calls below
    // confirm neither fires.
    flash.AddFault(FlashFault::Fail(FlashOp::GetTable, 1, EIO));
    flash.AddFault(FlashFault::PowerCutAfter(FlashOp::Any, 2));

    flash.Restore(layout);
    EXPECT_FALSE(flash.PoweredOff());
    EXPECT_TRUE(flash.Journal().empty());
    EXPECT_TRUE(flash.Image() == image);
    for (int i = 0; i < 8; ++i) {
        const auto &p = flash.Layout().partitions[static_cast<size_t>(i)];
        EXPECT_EQ(p.offset, flash.WindowOf(i).address) << p.name;
        EXPECT_EQ(p.size, flash.WindowOf(i).size) << p.name;
        EXPECT_EQ(p.dataLength, flash.DataLength(i)) << p.name;
    }
    Fd dev(flash.Device(0));
    Table table{};
    ASSERT_EQ(0, GetTable(dev.fd, table)) << "a fault planted before the restore fired";
    EXPECT_EQ(flash.Layout().partitions[7].size, table[14]);
    ASSERT_EQ(0, GetTable(dev.fd, table)) << "a power cut planted before the restore fired";

    flash.Restore(formatted);
    EXPECT_EQ(0u, flash.WindowOf(1).size) << "formatted, not yet partitioned";
    // The formatted snapshot keeps its 967-unit format, so a Partition request is accepted right
    // away.
    EXPECT_EQ(0, Partition(dev.fd, Units{1, 2, 3, 4, 5, 6, 7, 939})) << "the format is kept";
}

TEST(FlashMSysAdaptor, OtherRequestsPassUnchanged)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    FlashEmulator flash;   // the RedBoot layout: no driver requests
    Fd dev(flash.Device(1));
    mtd_info_user info{};
    ASSERT_EQ(0, ioctl(dev.fd, MEMGETINFO, &info)) << strerror(errno);
    // MEMGETINFO passes through the adaptor unchanged and reports the window's size.
    EXPECT_EQ(flash.WindowOf(1).size, info.size);
    EXPECT_EQ(ENOTTY, Format(dev.fd, 967));
    Fd first(flash.Device(0));
    EXPECT_EQ(ENOTTY, Format(first.fd, 967)) << "only the eight-partition driver takes the request";
}

}  // namespace
