// MTD device access against the emulated NOR flash.
#include "vexa/mtd.h"
#include "vxtesting/flash.h"

#include <fcntl.h>
#include <syslog.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include "vxtesting/emulation.h"

// The log lines of the code under test, captured in place of the system log.
static std::vector<std::string> gLogLines;

void syslog(int priority, const char *format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Messages are formatted into 1024 bytes, and longer ones are truncated. Only a priority
    // exactly equal to LOG_ERR gets the "ERR " prefix, which the tests match; LOG_ERR combined
    // with a facility would be tagged "OTHER ".
    gLogLines.push_back((priority == LOG_ERR ? "ERR " : "OTHER ") + std::string(line));
}

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using vxt::FlashEmulator;
using vxt::FlashFault;
using vxt::FlashLayout;
using vxt::FlashOp;

// Each FIS directory record is 256 bytes, so six records take 1536 bytes.
constexpr int kRecord = 256;
// 64 KiB, the erase size the emulated NOR flash reports in mtd_info_user.erasesize.
constexpr uint32_t kBlock = 0x10000;
// The parent directory does not exist, so opening fails with ENOENT; that is errno 2 in the
// expected messages.
constexpr const char *kMissing = "/nonexistent/mtd9";

class MtdTest : public ::testing::Test {
protected:
    // gLogLines is global, so it is cleared per test; the emulator is a member, so each test gets
    // a new one.
    void SetUp() override { gLogLines.clear(); }

    std::string Dev(std::string_view name) const { return flash.Device(flash.DeviceOf(name)); }
    // True if the emulator journal recorded any open since it was last cleared; it shows whether a
    // call was rejected before touching the device.
    bool Opened() const { return !flash.Journal(FlashOp::Open).empty(); }
    // Returns an empty string when nothing was logged, so substring checks fail instead of reading
    // past the end.
    std::string LastLog() const { return gLogLines.empty() ? std::string() : gLogLines.back(); }

    FlashEmulator flash;
    // Initialised after flash because members are built in declaration order. The device index
    // also indexes directory records (entries[zImage]), so the two orders match.
    int zImage = flash.DeviceOf("zImage");
};

// --- The FIS directory -------------------------------------------------------

TEST_F(MtdTest, DirectorySizeQueryThenFill)
{
    // Size query: with a null buffer and size 0, the call returns 6 and stores 6 * 256 = 1536 in
    // bytes.
    int bytes = -1;
    ASSERT_EQ(6, VEXAMTDGetPartitionInfo(Dev("FIS Directory").c_str(), nullptr, 0, &bytes));
    EXPECT_EQ(6 * kRecord, bytes);

    std::vector<FIS_DIR_ENTRY> entries(6);
    int filled = -1;
    ASSERT_EQ(6, VEXAMTDGetPartitionInfo(Dev("FIS Directory").c_str(), entries.data(), bytes, &filled));
    EXPECT_EQ(bytes, filled);
    auto stored = flash.Directory();
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(stored[i].name);
        // Each returned record must match the stored 256 raw bytes exactly, not just the parsed
        // fields.
        EXPECT_EQ(0, std::memcmp(&entries[i], stored[i].raw.data(), kRecord));
        EXPECT_STREQ(flash.Layout().partitions[i].name.c_str(), entries[i].name);
        EXPECT_EQ(flash.Layout().origin + flash.Layout().partitions[i].offset, entries[i].flash_base);
        EXPECT_EQ(flash.Layout().partitions[i].size, entries[i].size);
        EXPECT_EQ(flash.Layout().partitions[i].dataLength, entries[i].data_length);
    }
    // The Open journal entry keeps the open flags in its offset field; masking with O_ACCMODE
    // shows that reading the directory opens read-only.
    for (const auto &open : flash.Journal(FlashOp::Open))
        EXPECT_EQ(O_RDONLY, static_cast<int>(open.offset) & O_ACCMODE);
}

TEST_F(MtdTest, DirectoryFillTooSmallKeepsTheRecordsThatFit)
{
    std::vector<unsigned char> buffer(6 * kRecord, 0xA5);
    int bytes = 12345;
    // The buffer holds six records but the size passed is 5 * 256, so the call returns -1 with
    // "not enough memory" and leaves bytes unchanged.
    EXPECT_EQ(-1, VEXAMTDGetPartitionInfo(Dev("FIS Directory").c_str(), buffer.data(), 5 * kRecord, &bytes));
    EXPECT_EQ(12345, bytes);
    EXPECT_EQ("ERR VEXAMTDGetPartitionInfo(" , LastLog().substr(0, 28));
    EXPECT_THAT(LastLog(), HasSubstr("): not enough memory"));
    auto stored = flash.Directory();
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(0, std::memcmp(buffer.data() + i * kRecord, stored[i].raw.data(), kRecord)) << "record " << i;
    // The five records that fit are copied, and the sixth slot keeps its 0xA5 fill, so nothing is
    // written past the stated size.
    EXPECT_TRUE(std::all_of(buffer.begin() + 5 * kRecord, buffer.end(), [](unsigned char b) { return b == 0xA5; }));
}

// With no directory written, both the size query and the filling call return 0 records and 0
// bytes, even when a buffer is given.
TEST(MtdDirectory, EmptyDirectoryHasNoRecords)
{
    FlashLayout layout = FlashLayout::Appliance();
    layout.writeDirectory = false;
    FlashEmulator flash(layout);
    std::string fis = flash.Device(flash.DeviceOf("FIS Directory"));
    int bytes = -1;
    EXPECT_EQ(0, VEXAMTDGetPartitionInfo(fis.c_str(), nullptr, 0, &bytes));
    EXPECT_EQ(0, bytes);
    unsigned char buffer[kRecord];
    bytes = -1;
    EXPECT_EQ(0, VEXAMTDGetPartitionInfo(fis.c_str(), buffer, sizeof buffer, &bytes));
    EXPECT_EQ(0, bytes);
}

TEST(MtdDirectory, DirectoryWithoutEndFailsAtTheDeviceEnd)
{
    FlashLayout layout = FlashLayout::Appliance();
    layout.writeDirectory = false;
    FlashEmulator flash(layout);
    int fis = flash.DeviceOf("FIS Directory");
    auto window = flash.WindowOf(fis);
    // The whole window is filled with 256-byte records named "r0", "r1" and so on, with no end
    // record, so the scan runs into the end of the device.
    for (uint32_t at = 0; at < window.size; at += kRecord) {
        auto record = FlashEmulator::MakeDirRecord("r" + std::to_string(at / kRecord), 0, kBlock, 0);
        flash.Program(window.address + at, record);
    }
    gLogLines.clear();
    int bytes = -1;
    EXPECT_EQ(-1, VEXAMTDGetPartitionInfo(flash.Device(fis).c_str(), nullptr, 0, &bytes));
    EXPECT_EQ(-1, bytes);
    ASSERT_EQ(1u, gLogLines.size());
    // Exactly one line is logged, and errno 0 shows that no system call failed; the read simply
    // ran out of device.
    EXPECT_THAT(gLogLines[0], HasSubstr("): failed to read from " + flash.Device(fis) + "(errno = 0)"));
}

TEST_F(MtdTest, DirectoryFailures)
{
    unsigned char buffer[kRecord * 8];
    std::string fis = Dev("FIS Directory");
    struct Row {
        const char *name;
        const char *device;
        void *buffer;
        int size;
        bool out;
        const char *message;
        bool opens;
    };
    // Every parameter error is refused before any open, and the missing device fails inside open
    // itself, so no row records an emulator open. bytes must keep 777 in every case.
    const Row rows[] = {
        {"NULL device", nullptr, nullptr, 0, true, "): parameter error", false},
        {"NULL out-parameter", fis.c_str(), nullptr, 0, false, "): parameter error", false},
        {"NULL buffer with a size", fis.c_str(), nullptr, 100, true, "): parameter error", false},
        {"buffer with size 0", fis.c_str(), buffer, 0, true, "): parameter error", false},
        {"buffer with a negative size", fis.c_str(), buffer, -256, true, "): parameter error", false},
        {"missing device", kMissing, nullptr, 0, true, "): fail to open mtd device, errno = 2", false},
    };
    for (const Row &r : rows) {
        gLogLines.clear();
        flash.ClearJournal();
        int bytes = 777;
        EXPECT_EQ(-1, VEXAMTDGetPartitionInfo(r.device, r.buffer, r.size, r.out ? &bytes : nullptr)) << r.name;
        EXPECT_EQ(777, bytes) << r.name;
        EXPECT_EQ(r.opens, Opened()) << r.name;
        EXPECT_THAT(LastLog(), HasSubstr(r.message)) << r.name;
    }

    gLogLines.clear();
    flash.AddFault(FlashFault::Fail(FlashOp::Read, 2, EIO));
    int bytes = 777;
    EXPECT_EQ(-1, VEXAMTDGetPartitionInfo(fis.c_str(), nullptr, 0, &bytes));
    EXPECT_EQ(777, bytes);
    // The injected EIO reaches the message as errno 5, and bytes is left unchanged.
    EXPECT_THAT(LastLog(), HasSubstr("): failed to read from " + fis + "(errno = 5)")) << "the errno of the failed read";
}

// --- Geometry ----------------------------------------------------------------

TEST_F(MtdTest, DeviceInfoZeroesTheWholeBufferAndFillsTheRecord)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    std::vector<unsigned char> buffer(64, 0xAA);
    ASSERT_EQ(0, VEXAMTDGetDeviceInfo(Dev("zImage").c_str(), buffer.data(), 64));
    mtd_info_user info;
    std::memcpy(&info, buffer.data(), sizeof info);
    EXPECT_EQ(MTD_NORFLASH, info.type);
    EXPECT_EQ(flash.WindowOf(zImage).size, info.size);
    EXPECT_EQ(kBlock, info.erasesize);
    // The 64-byte buffer started as 0xAA; bytes 32 to 63 are now zero, so the whole buffer is
    // cleared, and the record fills at most the first 32.
    EXPECT_TRUE(std::all_of(buffer.begin() + 32, buffer.end(), [](unsigned char b) { return b == 0; }));
}

TEST_F(MtdTest, DeviceInfoFailures)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    std::vector<unsigned char> buffer(32, 0xAA);
    // 31 bytes is less than the 32 required, so the call is refused as a parameter error before
    // the device is opened.
    EXPECT_EQ(-1, VEXAMTDGetDeviceInfo(Dev("zImage").c_str(), buffer.data(), 31));
    EXPECT_THAT(LastLog(), HasSubstr("VEXAMTDGetDeviceInfo("));
    EXPECT_THAT(LastLog(), HasSubstr("): parameter error"));
    EXPECT_FALSE(Opened());
    EXPECT_EQ(-1, VEXAMTDGetDeviceInfo(nullptr, buffer.data(), 32));
    EXPECT_EQ(-1, VEXAMTDGetDeviceInfo(Dev("zImage").c_str(), nullptr, 32));

    EXPECT_EQ(-1, VEXAMTDGetDeviceInfo(kMissing, buffer.data(), 32));
    EXPECT_THAT(LastLog(), HasSubstr("): fail to open mtd device, errno = 2"));
    // The buffer is zeroed even though open failed, so clearing happens before the device is
    // touched.
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == 0; }));

    flash.AddFault(FlashFault::Fail(FlashOp::GetInfo, 1, EIO));
    EXPECT_EQ(-1, VEXAMTDGetDeviceInfo(Dev("zImage").c_str(), buffer.data(), 32));
    // An injected EIO on the geometry request gives "fail to get mtd size" with errno 5.
    EXPECT_THAT(LastLog(), HasSubstr("): fail to get mtd size, errno = 5"));
}

// --- Lock, erase, placement and FIS entry --------------------------------------

TEST_F(MtdTest, LockAndUnlockTheWholePartition)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    auto window = flash.WindowOf(zImage);
    struct Row { const char *name; int (*call)(const char *); bool locked; };
    // Rows run in order on the same device: mode 1 locks, modes 0 and 2 unlock, and VEXAMTDUnlock
    // unlocks.
    const Row rows[] = {
        {"lock 1 locks", [](const char *d) { return VEXAMTDILock(d, 1); }, true},
        {"lock 2 unlocks", [](const char *d) { return VEXAMTDILock(d, 2); }, false},
        {"lock 1 again", [](const char *d) { return VEXAMTDILock(d, 1); }, true},
        {"lock 0 unlocks", [](const char *d) { return VEXAMTDILock(d, 0); }, false},
        {"lock 1 once more", [](const char *d) { return VEXAMTDILock(d, 1); }, true},
        {"unlock", VEXAMTDUnlock, false},
    };
    for (const Row &r : rows) {
        ASSERT_EQ(0, r.call(Dev("zImage").c_str())) << r.name;
        EXPECT_EQ(r.locked, flash.Locked(window.address)) << r.name;
        EXPECT_EQ(r.locked, flash.Locked(window.address + window.size - 1)) << r.name;
        // The first byte after the window belongs to the next partition and must stay unlocked, so
        // locking covers exactly the window.
        EXPECT_FALSE(flash.Locked(window.address + window.size)) << r.name << ": next partition";
    }
    // Locking opens the device read-write.
    for (const auto &open : flash.Journal(FlashOp::Open))
        EXPECT_EQ(O_RDWR, static_cast<int>(open.offset) & O_ACCMODE);
}

TEST_F(MtdTest, ErasePartitionErasesTheWindowOnly)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // The whole flash is filled with random bytes, so any erase outside the zImage window would
    // show as 0xFF where data was expected.
    auto before = FlashEmulator::RandomBytes(flash.Layout().flashSize, 3);
    flash.Program(flash.Layout().origin, before);
    ASSERT_EQ(0, VEXAMTDErasePartition(Dev("zImage").c_str()));
    auto after = flash.Image();
    auto window = flash.WindowOf(zImage);
    size_t begin = window.address - flash.Layout().origin, end = begin + window.size;
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + begin, after.begin()));
    EXPECT_TRUE(std::all_of(after.begin() + begin, after.begin() + end, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::equal(before.begin() + end, before.end(), after.begin() + end));
}

TEST_F(MtdTest, EraseRangeMustLieInsideThePartition)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const uint32_t size = flash.WindowOf(zImage).size;
    struct Row { const char *name; uint32_t start, length; int result; };
    const Row rows[] = {
        {"length 0", 0, 0, -1},
        {"start at the end", size, kBlock, -1},
        {"one byte past the end", size - kBlock, kBlock + 1, -1},
        {"longer than the partition", 0, size + kBlock, -1},
        {"start beyond 4 GB wrap", 0xFFFF0000u, 0x20000u, -1},
        {"ends exactly at the end", size - 2 * kBlock, 2 * kBlock, 0},
        {"first block", 0, kBlock, 0},
    };
    for (const Row &r : rows) {
        auto content = FlashEmulator::RandomBytes(size, r.start ^ r.length);
        flash.SetPartitionContent(zImage, content);
        flash.ClearJournal();
        gLogLines.clear();
        EXPECT_EQ(r.result, VEXAMTDErasePartitionRange(Dev("zImage").c_str(), r.start, r.length)) << r.name;
        auto after = flash.PartitionBytes(zImage);
        if (r.result != 0) {
            EXPECT_EQ(content, after) << r.name << ": nothing erased";
            EXPECT_THAT(LastLog(), HasSubstr("VEXAMTDErasePartitionRange(")) << r.name;
            EXPECT_THAT(LastLog(), HasSubstr("): parameter error")) << r.name;
            // No erase request reaches the device on any refused row.
            EXPECT_TRUE(flash.Journal(FlashOp::Erase).empty()) << r.name;
            // Only length 0 is refused before the device is opened; the other bad ranges need the
            // partition size, so they open it first.
            if (r.length == 0) {
                EXPECT_FALSE(Opened()) << "length 0 is refused before the device is opened";
            }
        } else {
            EXPECT_TRUE(std::all_of(after.begin() + r.start, after.begin() + r.start + r.length,
                                    [](uint8_t b) { return b == 0xFF; })) << r.name;
            EXPECT_TRUE(std::equal(content.begin(), content.begin() + r.start, after.begin())) << r.name;
            EXPECT_TRUE(std::equal(content.begin() + r.start + r.length, content.end(), after.begin() + r.start + r.length))
                << r.name;
        }
    }
}

TEST_F(MtdTest, PlacementIsVisibleOnTheDevice)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    auto before = flash.Image();
    uint32_t origin = flash.Layout().origin;
    ASSERT_EQ(0, VEXAMTDModifyPartitionSize(Dev("zImage").c_str(), origin + 0x30000, 0x210000));
    // The image is unchanged, so moving the window changes only how the device maps onto flash,
    // not the data.
    EXPECT_EQ(before, flash.Image());
    EXPECT_EQ(origin + 0x30000, flash.WindowOf(zImage).address);
    mtd_info_user info{};
    ASSERT_EQ(0, VEXAMTDGetDeviceInfo(Dev("zImage").c_str(), &info, sizeof info));
    EXPECT_EQ(0x210000u, info.size);
    ASSERT_EQ(0, VEXAMTDErasePartitionRange(Dev("zImage").c_str(), 0, kBlock));
    auto erased = flash.Read(origin + 0x30000, kBlock);
    // Erasing at offset 0 clears the block at origin + 0x30000, the new start, so erase offsets
    // follow the window.
    EXPECT_TRUE(std::all_of(erased.begin(), erased.end(), [](uint8_t b) { return b == 0xFF; }))
        << "erase offsets count from the new start";
}

TEST_F(MtdTest, FisEntryRewriteIsVisibleOnReReadAndAfterReboot)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    uint32_t origin = flash.Layout().origin;
    VEXA_MTD_FIS_ENTRY entry{};
    std::snprintf(entry.name, sizeof entry.name, "%s", "zImage");
    entry.flash_base = origin + 0x30000;
    entry.size = 0x210000;
    entry.data_length = 0x1FF123;
    // The entry is found by its name, "zImage"; flash_base, size and data_length are the fields
    // rewritten.
    ASSERT_EQ(0, VEXAMTDModifyFISEntry(Dev("FIS Directory").c_str(), &entry));

    std::vector<FIS_DIR_ENTRY> entries(6);
    int bytes = 0;
    ASSERT_EQ(6, VEXAMTDGetPartitionInfo(Dev("FIS Directory").c_str(), entries.data(), 6 * kRecord, &bytes));
    EXPECT_EQ(origin + 0x30000, entries[zImage].flash_base);
    EXPECT_EQ(0x210000u, entries[zImage].size);
    EXPECT_EQ(0x1FF123u, entries[zImage].data_length);
    // 0x30000 + 0x210000 = 0x240000, so the rewritten zImage ends exactly where the next record's
    // partition starts.
    EXPECT_EQ(origin + 0x240000, entries[zImage + 1].flash_base) << "other records unchanged";

    flash.Reboot();
    // After Reboot the partition windows are rebuilt from the directory, so the new placement
    // persists.
    EXPECT_EQ(origin + 0x30000, flash.WindowOf(zImage).address);
    mtd_info_user info{};
    ASSERT_EQ(0, VEXAMTDGetDeviceInfo(Dev("zImage").c_str(), &info, sizeof info));
    EXPECT_EQ(0x210000u, info.size);
}

// Every changing operation: missing device, refused request, NULL arguments.
TEST_F(MtdTest, ChangingOperationsReportFailures)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    VEXA_MTD_FIS_ENTRY zImageEntry{};
    std::snprintf(zImageEntry.name, sizeof zImageEntry.name, "%s", "zImage");
    zImageEntry.flash_base = flash.Layout().origin + 0x40000;
    zImageEntry.size = 0x200000;
    VEXA_MTD_FIS_ENTRY unknownEntry = zImageEntry;
    std::snprintf(unknownEntry.name, sizeof unknownEntry.name, "%s", "nosuch");

    using Call = std::function<int(const char *)>;
    struct Row {
        const char *name;
        Call call;
        const char *device;        // nullptr: the zImage device, "fis": the FIS Directory device
        FlashFault fault;
        bool withFault;
        std::string message;
    };
    const std::string z = Dev("zImage");
    const std::string fis = Dev("FIS Directory");
    auto lock = [](const char *d) { return VEXAMTDILock(d, 1); };
    auto place = [this](const char *d) { return VEXAMTDModifyPartitionSize(d, flash.Layout().origin + 0x40000, 0x200000); };
    // Base 0x1000 is a placement the emulator refuses with EINVAL, which appears as errno 22 in
    // the expected message.
    auto placeOutside = [](const char *d) { return VEXAMTDModifyPartitionSize(d, 0x1000, 0x200000); };
    auto fisEntry = [&](const char *d) { return VEXAMTDModifyFISEntry(d, &zImageEntry); };
    auto fisUnknown = [&](const char *d) { return VEXAMTDModifyFISEntry(d, &unknownEntry); };
    // A default-constructed fault is used only with withFault false, so it is never added.
    const FlashFault none{};
    // Messages are compared whole, including the trailing newline that some of them carry, and
    // "%d" marks where the logged line number appears.
    const std::vector<Row> rows = {
        {"lock: missing device", lock, kMissing, none, false, "VEXAMTDILock(%d): fail to open mtd device /nonexistent/mtd9, errno = 2"},
        {"lock: no geometry", lock, nullptr, FlashFault::Fail(FlashOp::GetInfo, 1, EIO), true, "VEXAMTDILock(%d): Could not get MTD device info for " + z + ", errno = 5"},
        {"lock: refused", lock, nullptr, FlashFault::Fail(FlashOp::Lock, 1, EIO), true, "Could not lock/unlock MTD device: " + z + ", errno = 5\n"},
        {"unlock: refused", VEXAMTDUnlock, nullptr, FlashFault::Fail(FlashOp::Unlock, 1, EIO), true, "Could not lock/unlock MTD device: " + z + ", errno = 5\n"},
        {"unlock: missing device", VEXAMTDUnlock, kMissing, none, false, "VEXAMTDILock(%d): fail to open mtd device /nonexistent/mtd9, errno = 2"},
        {"erase: missing device", VEXAMTDErasePartition, kMissing, none, false, "VEXAMTDErasePartition(%d): fail to open mtd device /nonexistent/mtd9, errno = 2"},
        {"erase: no geometry", VEXAMTDErasePartition, nullptr, FlashFault::Fail(FlashOp::GetInfo, 1, EIO), true, "VEXAMTDErasePartition(%d): Could not get MTD device info for " + z + ", errno = 5"},
        {"erase: refused", VEXAMTDErasePartition, nullptr, FlashFault::Fail(FlashOp::Erase, 1, EROFS), true, "Could not erase MTD device: " + z + ", errno = 30\n"},
        {"erase range: missing device", [](const char *d) { return VEXAMTDErasePartitionRange(d, 0, kBlock); }, kMissing, none, false, "VEXAMTDErasePartitionRange(%d): fail to open mtd device /nonexistent/mtd9, errno = 2"},
        {"erase range: no geometry", [](const char *d) { return VEXAMTDErasePartitionRange(d, 0, kBlock); }, nullptr, FlashFault::Fail(FlashOp::GetInfo, 1, EIO), true, "VEXAMTDErasePartitionRange(%d): Could not get MTD device info for " + z + ", errno = 5"},
        {"erase range: refused", [](const char *d) { return VEXAMTDErasePartitionRange(d, 0, kBlock); }, nullptr, FlashFault::Fail(FlashOp::Erase, 1, EIO), true, "Could not erase MTD device: " + z + ", errno = 5\n"},
        {"placement: missing device", place, kMissing, none, false, "VEXAMTDModifyPartitionSize(%d): fail to open mtd device /nonexistent/mtd9, errno = 2"},
        {"placement: refused", placeOutside, nullptr, none, false, "Failed to set the mtd info of " + z + " by ioctl, errno = 22\n"},
        {"FIS entry: missing device", fisEntry, kMissing, none, false, "VEXAMTDModifyFISEntry(%d): fail to open mtd device /nonexistent/mtd9, errno = 2"},
        {"FIS entry: unknown name", fisUnknown, "fis", none, false, "VEXAMTDModifyFISEntry: Failed to set the mtd info of " + fis + " by ioctl, errno = 2\n"},
        {"FIS entry: refused", fisEntry, "fis", FlashFault::Fail(FlashOp::FisErase, 1, EIO), true, "VEXAMTDModifyFISEntry: Failed to set the mtd info of " + fis + " by ioctl, errno = 5\n"},
    };
    // A snapshot of the flash taken before the rows run, used to show that no failing call wrote
    // to it.
    const auto imageBefore = flash.Image();
    for (const Row &r : rows) {
        // Faults are cleared before each row, so a fault left unused by one row cannot fire in the
        // next.
        flash.ClearFaults();
        if (r.withFault)
            flash.AddFault(r.fault);
        gLogLines.clear();
        std::string device = r.device == nullptr ? z : std::string(r.device) == "fis" ? fis : r.device;
        EXPECT_EQ(-1, r.call(device.c_str())) << r.name;
        // Each failure must log exactly one line, so a second or missing line fails the row.
        ASSERT_EQ(1u, gLogLines.size()) << r.name;
        // Line numbers are the source's own; compare the rest.
        std::string expected = "ERR " + r.message;
        std::string got = gLogLines[0];
        size_t mark = expected.find("%d");
        // The text from "%d" up to the next ")" in the logged line is replaced, so "ERR
        // VEXAMTDILock(123): …" becomes "ERR VEXAMTDILock(%d): …". This works because both strings
        // have the same prefix before the number.
        if (mark != std::string::npos) {
            size_t close = got.find(')', mark);
            ASSERT_NE(std::string::npos, close) << r.name << ": " << got;
            got.replace(mark, close - mark, "%d");
        }
        EXPECT_EQ(expected, got) << r.name;
    }
    EXPECT_EQ(imageBefore, flash.Image()) << "no failure changed the flash";

    // The unary + turns each captureless lambda into an int(*)() function pointer, so the braced
    // list has a single element type.
    for (auto call : {+[] { return VEXAMTDILock(nullptr, 1); }, +[] { return VEXAMTDUnlock(nullptr); },
                      +[] { return VEXAMTDErasePartition(nullptr); }, +[] { return VEXAMTDErasePartitionRange(nullptr, 0, 1); },
                      +[] { return VEXAMTDModifyPartitionSize(nullptr, 0, 1); }, +[] { return VEXAMTDModifyFISEntry(nullptr, nullptr); }}) {
        gLogLines.clear();
        EXPECT_EQ(-1, call());
        EXPECT_THAT(LastLog(), HasSubstr("): parameter error"));
    }
    // A valid device with a null entry is still refused.
    EXPECT_EQ(-1, VEXAMTDModifyFISEntry(fis.c_str(), nullptr));
}

}  // namespace
