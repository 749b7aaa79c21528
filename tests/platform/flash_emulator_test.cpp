// The emulated NOR flash's own rules, seen through plain system calls.
#include "vxtesting/appliance.h"
#include "vxtesting/flash.h"

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include "vxtesting/emulation.h"

// Declared here so RunProgram can hand the test process's own environment to each spawned child
// through posix_spawn.
extern char **environ;

namespace {

using vxt::FlashEmulator;
using vxt::FlashFault;
using vxt::FlashLayout;
using vxt::FlashOp;

// The erase block size these tests work in: erase and lock requests use whole multiples of it, and
// MEMGETINFO is expected to report it as erasesize.
constexpr uint32_t kBlock = 0x10000;

// Opens the path on construction and closes it on destruction; a failed open leaves fd at -1,
// which tests check with ASSERT_GE before using it where the error matters.
struct Fd {
    int fd;
    explicit Fd(const std::string &path, int flags = O_RDWR) : fd(open(path.c_str(), flags)) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The result of a request: 0, or the errno it failed with.
int Request(int fd, unsigned long request, void *arg)
{
    // errno is read only when ioctl reports failure and before any other call can change it; a
    // success returns 0 whatever errno holds.
    return ioctl(fd, request, arg) == 0 ? 0 : errno;
}

// MEMERASE, MEMLOCK and MEMUNLOCK all take an erase_info_user of start and length relative to the
// device, so one helper serves all three; the result is 0 or the errno.
int EraseRequest(int fd, unsigned long request, uint32_t start, uint32_t length)
{
    erase_info_user e{start, length};
    return Request(fd, request, &e);
}

// pread leaves the file position alone; the vector shrinks to what was really read, so asking for
// 100 bytes 40 before the window end gives 40, and at the end gives an empty vector.
std::vector<uint8_t> ReadAt(int fd, size_t count, off_t offset)
{
    std::vector<uint8_t> out(count);
    ssize_t n = pread(fd, out.data(), count, offset);
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

// args is taken by value so data() yields writable strings that live until the spawn; argv[0] must
// be a full path because posix_spawn does no PATH search. Returns -1 if the spawn fails, the exit
// status, or 128 for a child ended by a signal.
int RunProgram(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Each test gets a new emulator; zImage is initialised after flash because members initialise in
// declaration order, and holds the device index of the partition named "zImage".
class FlashEmulatorTest : public ::testing::Test {
protected:
    FlashEmulator flash;
    int zImage = flash.DeviceOf("zImage");
};

TEST_F(FlashEmulatorTest, WritesOnlyClearBits)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    Fd dev(flash.Device(zImage));
    ASSERT_GE(dev.fd, 0) << strerror(errno);
    // The erase sets the first block to 0xFF, so the two writes below start from known bytes.
    ASSERT_EQ(0, EraseRequest(dev.fd, MEMERASE, 0, kBlock));
    uint8_t first[] = {0xF0, 0x0F, 0xAA};
    uint8_t second[] = {0x0F, 0xFF, 0x55};
    ASSERT_EQ(3, pwrite(dev.fd, first, 3, 100));
    ASSERT_EQ(3, pwrite(dev.fd, second, 3, 100));
    // Each write can only clear bits, so the result is the AND of both writes: 0xF0&0x0F=0x00,
    // 0x0F&0xFF=0x0F, 0xAA&0x55=0x00.
    EXPECT_EQ((std::vector<uint8_t>{0x00, 0x0F, 0x00}), ReadAt(dev.fd, 3, 100));
    auto bytes = flash.PartitionBytes(zImage);
    // The bytes just before and just after the written range stay 0xFF, so a write touches only
    // its own bytes.
    EXPECT_EQ(0xFF, bytes[99]);
    EXPECT_EQ(0xFF, bytes[103]);
}

TEST_F(FlashEmulatorTest, EraseTakesWholeBlocksInsideTheWindow)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // Three blocks of seeded random bytes, so blocks that must stay unchanged can be compared byte
    // for byte against the content.
    auto content = FlashEmulator::RandomBytes(3 * kBlock, 7);
    flash.SetPartitionContent(zImage, content);
    Fd dev(flash.Device(zImage));
    uint32_t size = flash.WindowOf(zImage).size;
    struct Row { const char *name; uint32_t start, length; int error; };
    // Only the last row may erase anything: block 1, exactly one block. "past the window" starts
    // at the last block but asks for two.
    const Row rows[] = {
        {"unaligned start", 0x100, kBlock, EINVAL},
        {"unaligned length", 0, kBlock + 1, EINVAL},
        {"zero length", 0, 0, EINVAL},
        {"past the window", size - kBlock, 2 * kBlock, EINVAL},
        {"second block", kBlock, kBlock, 0},
    };
    // All rows run before any byte check, so a refused request that still erased something shows
    // up in the comparisons below.
    for (const Row &r : rows)
        EXPECT_EQ(r.error, EraseRequest(dev.fd, MEMERASE, r.start, r.length)) << r.name;
    auto bytes = flash.PartitionBytes(zImage);
    EXPECT_TRUE(std::equal(content.begin(), content.begin() + kBlock, bytes.begin()));
    EXPECT_TRUE(std::all_of(bytes.begin() + kBlock, bytes.begin() + 2 * kBlock, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(std::equal(content.begin() + 2 * kBlock, content.end(), bytes.begin() + 2 * kBlock));
}

TEST_F(FlashEmulatorTest, LockedBlocksRefuseEraseAndWrite)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    Fd dev(flash.Device(zImage));
    // Locks only the second block; Locked takes an absolute flash address, hence the window
    // address plus kBlock.
    ASSERT_EQ(0, EraseRequest(dev.fd, MEMLOCK, kBlock, kBlock));
    EXPECT_TRUE(flash.Locked(flash.WindowOf(zImage).address + kBlock));
    EXPECT_FALSE(flash.Locked(flash.WindowOf(zImage).address));
    // An erase spanning an unlocked and a locked block is refused as a whole with EROFS.
    EXPECT_EQ(EROFS, EraseRequest(dev.fd, MEMERASE, 0, 2 * kBlock));
    uint8_t zero = 0;
    // A one-byte write into the locked block fails with EROFS, while the same write into block 0
    // succeeds.
    EXPECT_EQ(-1, pwrite(dev.fd, &zero, 1, kBlock));
    EXPECT_EQ(EROFS, errno);
    EXPECT_EQ(1, pwrite(dev.fd, &zero, 1, 0));
    // Unlocking the whole window makes the same erase and write succeed.
    ASSERT_EQ(0, EraseRequest(dev.fd, MEMUNLOCK, 0, flash.WindowOf(zImage).size));
    EXPECT_EQ(0, EraseRequest(dev.fd, MEMERASE, 0, 2 * kBlock));
    EXPECT_EQ(1, pwrite(dev.fd, &zero, 1, kBlock));

    // MEMERASE through an O_RDONLY descriptor is refused with EPERM.
    Fd readOnly(flash.Device(zImage), O_RDONLY);
    EXPECT_EQ(EPERM, EraseRequest(readOnly.fd, MEMERASE, 0, kBlock)) << "changing requests need write access";
}

TEST_F(FlashEmulatorTest, ReadsAndWritesEndAtTheWindowEnd)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    int vendor = flash.DeviceOf("vendor");
    Fd dev(flash.Device(vendor));
    uint32_t size = flash.WindowOf(vendor).size;
    ASSERT_EQ(0, EraseRequest(dev.fd, MEMERASE, 0, size));
    std::vector<uint8_t> data(100, 0x5A);
    // A 100-byte write starting 40 bytes before the end is cut to 40; one starting at the end
    // fails with ENOSPC instead of returning 0.
    EXPECT_EQ(40, pwrite(dev.fd, data.data(), data.size(), size - 40));
    EXPECT_EQ(-1, pwrite(dev.fd, data.data(), data.size(), size));
    EXPECT_EQ(ENOSPC, errno);
    EXPECT_EQ(40u, ReadAt(dev.fd, 100, size - 40).size());
    EXPECT_EQ(0u, ReadAt(dev.fd, 100, size).size());

    // dd opens its output with O_TRUNC and may truncate it: accepted, the device keeps its bytes.
    Fd truncating(flash.Device(vendor), O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(truncating.fd, 0) << strerror(errno);
    EXPECT_EQ(0, ftruncate(truncating.fd, 0));
    // After the truncate the device still reports its full window size, and its last byte is still
    // the 0x5A written above.
    EXPECT_EQ(size, std::filesystem::file_size(flash.Device(vendor)));
    EXPECT_EQ(0x5A, flash.PartitionBytes(vendor)[size - 1]);

    // The device reports itself as NOR flash with the window's size, kBlock erase blocks and a
    // write size of 1.
    mtd_info_user info{};
    ASSERT_EQ(0, Request(dev.fd, MEMGETINFO, &info));
    EXPECT_EQ(MTD_NORFLASH, info.type);
    EXPECT_EQ(size, info.size);
    EXPECT_EQ(kBlock, info.erasesize);
    EXPECT_EQ(1u, info.writesize);
}

TEST_F(FlashEmulatorTest, ChildProgramsCopyAPartitionOutAndBack)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    auto content = FlashEmulator::RandomBytes(flash.WindowOf(zImage).size, 11);
    flash.SetPartitionContent(zImage, content);
    // The directory name includes the pid, so concurrent runs of this test don't share files.
    auto dir = std::filesystem::temp_directory_path() / ("flash-dd-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::string copy = (dir / "mtd_zImage").string();
    ASSERT_EQ(0, RunProgram({"/bin/dd", "if=" + flash.Device(zImage), "of=" + copy, "bs=16384", "status=none"}));
    EXPECT_EQ(content.size(), std::filesystem::file_size(copy));

    Fd dev(flash.Device(zImage));
    // The whole window is erased first, so the copy back programs every byte from 0xFF; its
    // 131072-byte blocks are two erase blocks per write call.
    ASSERT_EQ(0, EraseRequest(dev.fd, MEMERASE, 0, flash.WindowOf(zImage).size));
    ASSERT_EQ(0, RunProgram({"/bin/dd", "if=" + copy, "of=" + flash.Device(zImage), "bs=131072", "status=none"}));
    EXPECT_EQ(content, flash.PartitionBytes(zImage));
    std::filesystem::remove_all(dir);
}

// No device requests are needed: the image is read as a plain file, and its bytes must match
// Image() and span the layout's flashSize.
TEST_F(FlashEmulatorTest, ImageIsReadableAsAFile)
{
    std::ifstream in(flash.ImagePath(), std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(flash.Image(), image);
    EXPECT_EQ(flash.Layout().flashSize, image.size());
}

// The view is the array itself, as the device sees it now; the journal's size is the journal's.
TEST_F(FlashEmulatorTest, ViewShowsTheImageInPlace)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    Fd dev(flash.Device(zImage));
    ASSERT_GE(dev.fd, 0) << strerror(errno);
    ASSERT_EQ(0, EraseRequest(dev.fd, MEMERASE, 0, kBlock));
    const uint8_t bytes[] = {0x12, 0x34};
    // The image is checked below through a snapshot copy and through View, which must agree.
    ASSERT_EQ(2, pwrite(dev.fd, bytes, 2, 5));
    EXPECT_EQ(3u, flash.JournalSize());
    EXPECT_EQ(flash.Journal().size(), flash.JournalSize());
    const auto image = flash.Image();
    // Subtracting the layout origin turns the window's absolute address into an index into the
    // image; the 5 is the device offset written above.
    const size_t at = flash.WindowOf(zImage).address - flash.Layout().origin + 5;
    // View passes a span over the live array to the callback; it must equal the copy taken just
    // before and hold the two written bytes.
    flash.View([&](std::span<const uint8_t> view) {
        EXPECT_TRUE(std::equal(view.begin(), view.end(), image.begin(), image.end()));
        ASSERT_GE(view.size(), at + 2);
        EXPECT_EQ(0x12, view[at]);
        EXPECT_EQ(0x34, view[at + 1]);
    });
}

// A restore brings back every byte whatever changed it, also when it copies only the pages
// changed since the same snapshot was saved or last restored.
TEST_F(FlashEmulatorTest, RestoreBringsBackEveryKindOfChange)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const uint32_t origin = flash.Layout().origin;
    const int fis = flash.DeviceOf("FIS Directory");
    // Written at 4093, these 12293 bytes run from 4093 to 16385: the last 3 bytes of one 4096-byte
    // page, three whole pages and 2 bytes of a fifth.
    const std::vector<uint8_t> zeros(3 * 4096 + 5, 0x00);
    // Each change is a callable, so it can run several times against the state each restore brings
    // back.
    const struct {
        const char *name;
        std::function<void()> change;
    } changes[] = {
        {"device write", [&] {
             Fd dev(flash.Device(zImage));
             ASSERT_EQ(static_cast<ssize_t>(zeros.size()), pwrite(dev.fd, zeros.data(), zeros.size(), 4093));
         }},
        {"erase request", [&] {
             Fd dev(flash.Device(zImage));
             ASSERT_EQ(0, EraseRequest(dev.fd, MEMERASE, kBlock, kBlock));
         }},
        {"FIS-entry request", [&] {
             // A name of 16 bytes followed by base, size and length, sent with request 0x17; the
             // zImage record moves to origin + 0x50000.
             struct { char name[16]; uint32_t base, size, length; } entry{"zImage", origin + 0x50000, 0x1F0000, 0x1234};
             Fd dev(flash.Device(fis));
             ASSERT_EQ(0, Request(dev.fd, _IOW('M', 0x17, decltype(entry)), &entry));
         }},
        // The two requests below leave the directory's blocks erased and never programmed.
        {"FIS-entry request cut between its steps", [&] {
             // The power goes off after the first directory erase; the request's result is left
             // unchecked, and only the power state is asserted.
             flash.AddFault(FlashFault::PowerCutAfter(FlashOp::FisErase, 1));
             struct { char name[16]; uint32_t base, size, length; } entry{"zImage", origin + 0x50000, 0x1F0000, 0x1234};
             Fd dev(flash.Device(fis));
             Request(dev.fd, _IOW('M', 0x17, decltype(entry)), &entry);
             ASSERT_TRUE(flash.PoweredOff());
         }},
        {"FIS-entry request whose program step fails", [&] {
             flash.AddFault(FlashFault::Fail(FlashOp::FisEntry, 1, EIO));
             struct { char name[16]; uint32_t base, size, length; } entry{"zImage", origin + 0x50000, 0x1F0000, 0x1234};
             Fd dev(flash.Device(fis));
             ASSERT_NE(0, Request(dev.fd, _IOW('M', 0x17, decltype(entry)), &entry));
         }},
        {"programmed", [&] { flash.Program(origin + 0x1000, zeros); }},
        {"partition content", [&] { flash.SetPartitionContent(zImage, zeros); }},
        {"stuck bit", [&] { flash.StickBit(origin + 0x2345, 0, false); }},
    };
    // Per change: fresh zImage content, snapshot a, then change and restore twice, so a restore
    // following a restore is covered; then change, snapshot b, and restore a, b and a again, which
    // leaves the state set for the next change.
    for (const auto &c : changes) {
        SCOPED_TRACE(c.name);
        flash.SetPartitionContent(zImage, FlashEmulator::RandomBytes(flash.WindowOf(zImage).size, 31));
        const auto first = flash.Image();
        const FlashEmulator::Snapshot a = flash.Save();
        for (int round = 0; round < 2; ++round) {
            c.change();
            // Each change must really alter the image, or the restore checks below would pass
            // without restoring anything.
            ASSERT_FALSE(flash.Image() == first);
            flash.Restore(a);
            EXPECT_TRUE(flash.Image() == first) << "restored the same snapshot, round " << round;
        }
        c.change();
        const auto second = flash.Image();
        const FlashEmulator::Snapshot b = flash.Save();
        flash.Restore(a);
        EXPECT_TRUE(flash.Image() == first) << "restored the earlier snapshot";
        flash.Restore(b);
        EXPECT_TRUE(flash.Image() == second) << "restored the later snapshot";
        flash.Restore(a);
    }
}

// Random content is the low byte of each number the standard generator draws, across the ends of
// its state (624 numbers) and from the copies kept of large results.
TEST(FlashEmulatorRandomBytes, LowBytesOfTheStandardGenerator)
{
    const struct {
        size_t count;
        uint32_t seed;
    } cases[] = {{0, 1}, {1, 1}, {623, 2}, {624, 3}, {625, 4}, {1249, 5}, {70000, 6}, {70000, 6}, {70001, 6}};
    for (const auto &c : cases) {
        std::mt19937 gen(c.seed);
        std::vector<uint8_t> expected(c.count);
        for (auto &b : expected)
            b = static_cast<uint8_t>(gen());
        EXPECT_EQ(expected, FlashEmulator::RandomBytes(c.count, c.seed)) << c.count << " bytes, seed " << c.seed;
    }
}

TEST_F(FlashEmulatorTest, PlacementRewindowsWithoutWriting)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    auto before = flash.Image();
    Fd dev(flash.Device(zImage));
    uint32_t origin = flash.Layout().origin;
    // offset is an absolute flash address; request 0x16 moves the zImage window to 0x60000 bytes
    // starting 0x20000 past the origin.
    struct { uint32_t offset, size; } place{origin + 0x20000, 0x60000};
    ASSERT_EQ(0, Request(dev.fd, _IOW('M', 0x16, decltype(place)), &place));
    // The image is unchanged: placement moves the window and writes no byte.
    EXPECT_EQ(before, flash.Image());
    EXPECT_EQ(origin + 0x20000, flash.WindowOf(zImage).address);
    mtd_info_user info{};
    ASSERT_EQ(0, Request(dev.fd, MEMGETINFO, &info));
    EXPECT_EQ(0x60000u, info.size);
    EXPECT_EQ(flash.Read(origin + 0x20000, 16), ReadAt(dev.fd, 16, 0)) << "reads count from the new start";

    // Starting one block before the flash's end and two blocks long, this window would run one
    // block past the end, so it is refused with EINVAL.
    struct { uint32_t offset, size; } outside{origin + flash.Layout().flashSize - kBlock, 2 * kBlock};
    EXPECT_EQ(EINVAL, Request(dev.fd, _IOW('M', 0x16, decltype(outside)), &outside));
}

TEST_F(FlashEmulatorTest, FisEntryRewriteKeepsOtherBytesAndRebootFollowsIt)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    int fis = flash.DeviceOf("FIS Directory");
    auto before = flash.Directory();
    struct { char name[16]; uint32_t base, size, length; } entry{"zImage", flash.Layout().origin + 0x50000, 0x1F0000, 0x1234};
    Fd dev(flash.Device(fis));
    ASSERT_EQ(0, Request(dev.fd, _IOW('M', 0x17, decltype(entry)), &entry));
    auto after = flash.Directory();
    ASSERT_EQ(before.size(), after.size());
    EXPECT_EQ(entry.base, after[zImage].flashBase);
    EXPECT_EQ(0x1F0000u, after[zImage].size);
    EXPECT_EQ(0x1234u, after[zImage].dataLength);
    EXPECT_EQ(before[zImage].memBase, after[zImage].memBase);
    // The raw record from byte 36 on and record 0 as a whole are equal before and after, so the
    // request leaves the rest of the directory's bytes as they were.
    EXPECT_TRUE(std::equal(before[zImage].raw.begin() + 36, before[zImage].raw.end(), after[zImage].raw.begin() + 36));
    EXPECT_EQ(before[0].raw, after[0].raw);
    EXPECT_EQ(1u, flash.Journal(FlashOp::FisEntry).size());

    // With the name changed to "missing" no record matches, and the request fails with ENOENT.
    std::snprintf(entry.name, sizeof entry.name, "%s", "missing");
    EXPECT_EQ(ENOENT, Request(dev.fd, _IOW('M', 0x17, decltype(entry)), &entry));

    // The directory now says origin + 0x50000, but the window keeps its old place until Reboot
    // reads the directory again.
    EXPECT_EQ(flash.Layout().origin + 0x40000, flash.WindowOf(zImage).address) << "the window moves only at reboot";
    flash.Reboot();
    EXPECT_EQ(flash.Layout().origin + 0x50000, flash.WindowOf(zImage).address);
    EXPECT_EQ(0x1F0000u, flash.WindowOf(zImage).size);
}

// The driver erases the directory's blocks and programs them again; the journal shows both steps,
// so a fault can land on either and a power cut can fall between them.
TEST_F(FlashEmulatorTest, FisEntryRequestIsAnEraseAndAProgram)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const int fis = flash.DeviceOf("FIS Directory");
    const auto before = flash.Directory();
    const auto image = flash.Image();
    struct { char name[16]; uint32_t base, size, length; } entry{"zImage", flash.Layout().origin + 0x40000, 0x200000, 0x777};
    Fd dev(flash.Device(fis));

    // The erase step failing refuses the request: nothing changes.
    flash.AddFault(FlashFault::Fail(FlashOp::FisErase, 1, EIO));
    EXPECT_EQ(EIO, Request(dev.fd, _IOW('M', 0x17, decltype(entry)), &entry));
    EXPECT_EQ(image, flash.Image()) << "a refused request changes nothing";

    // The program step failing comes after the erase: the directory is left erased, nothing else changes.
    flash.AddFault(FlashFault::Fail(FlashOp::FisEntry, 1, EIO));
    EXPECT_EQ(EIO, Request(dev.fd, _IOW('M', 0x17, decltype(entry)), &entry));
    EXPECT_TRUE(flash.Directory().empty()) << "a failed program leaves the directory erased";
    {
        const auto failed = flash.Image();
        const uint32_t dirAt = flash.Layout().partitions[fis].offset;
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + dirAt, failed.begin()));
    }
    // Writes the saved image back from the origin, bringing the directory back before the next
    // case.
    flash.Program(flash.Layout().origin, image);

    // Cleared so the journal holds only this request's two steps, erase first, each carrying the
    // entry's name.
    flash.ClearJournal();
    ASSERT_EQ(0, Request(dev.fd, _IOW('M', 0x17, decltype(entry)), &entry));
    const auto journal = flash.Journal();
    ASSERT_EQ(2u, journal.size());
    EXPECT_EQ(FlashOp::FisErase, journal[0].op);
    EXPECT_EQ(FlashOp::FisEntry, journal[1].op);
    EXPECT_EQ("zImage", journal[0].name);
    EXPECT_EQ(0x777u, flash.Directory()[zImage].dataLength);

    // Power lost after the erase: the directory is gone, the partitions' bytes are untouched.
    flash.Program(flash.Layout().origin, image);
    // The request returns EIO after the cut; after reboot the directory is empty, every byte
    // before it is as saved, and zImage falls back to its layout offset.
    flash.AddFault(FlashFault::PowerCutAfter(FlashOp::FisErase, 1));
    EXPECT_EQ(EIO, Request(dev.fd, _IOW('M', 0x17, decltype(entry)), &entry));
    flash.Reboot();
    EXPECT_TRUE(flash.Directory().empty());
    const auto after = flash.Image();
    const uint32_t dirAt = flash.Layout().partitions[fis].offset;
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + dirAt, after.begin()));
    EXPECT_EQ(flash.Layout().partitions[zImage].offset + flash.Layout().origin, flash.WindowOf(zImage).address)
        << "a partition without a record keeps its layout window";

    // Power lost after the program: the request completed.
    flash.Program(flash.Layout().origin, image);
    flash.Reboot();
    // A cut after the program step comes too late to stop the request: it returns 0 and the new
    // data length is read back after the reboot.
    flash.AddFault(FlashFault::PowerCutAfter(FlashOp::FisEntry, 1));
    EXPECT_EQ(0, Request(dev.fd, _IOW('M', 0x17, decltype(entry)), &entry));
    flash.Reboot();
    EXPECT_EQ(before.size(), flash.Directory().size());
    EXPECT_EQ(0x777u, flash.Directory()[zImage].dataLength);
}

TEST_F(FlashEmulatorTest, FaultPlanFailsShortensAndCutsPower)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    Fd dev(flash.Device(zImage));
    ASSERT_EQ(0, EraseRequest(dev.fd, MEMERASE, 0, kBlock));
    // Counting starts when the fault is added: the erase above doesn't count, the next erase
    // succeeds and the one after returns EIO.
    flash.AddFault(FlashFault::Fail(FlashOp::Erase, 2, EIO));
    EXPECT_EQ(0, EraseRequest(dev.fd, MEMERASE, 0, kBlock));
    EXPECT_EQ(EIO, EraseRequest(dev.fd, MEMERASE, 0, kBlock));
    EXPECT_EQ(0, EraseRequest(dev.fd, MEMERASE, 0, kBlock)) << "a fault fires once";

    std::vector<uint8_t> data(64, 0x00);
    // The next write stores only 10 of its 64 bytes and returns 10.
    flash.AddFault(FlashFault::ShortWrite(1, 10));
    EXPECT_EQ(10, pwrite(dev.fd, data.data(), data.size(), 0));

    // This write completes and returns 64, then the power goes off: later requests fail with EIO
    // and leave the image as it was.
    flash.AddFault(FlashFault::PowerCutAfter(FlashOp::Write, 1));
    EXPECT_EQ(64, pwrite(dev.fd, data.data(), data.size(), 0));
    EXPECT_TRUE(flash.PoweredOff());
    auto frozen = flash.Image();
    EXPECT_EQ(EIO, EraseRequest(dev.fd, MEMERASE, 0, kBlock));
    EXPECT_EQ(frozen, flash.Image());
    flash.Reboot();
    EXPECT_FALSE(flash.PoweredOff());
    EXPECT_EQ(0x00, flash.PartitionBytes(zImage)[63]);

    // Five erases are journaled: the first, the three after the fault was added and the one
    // refused while powered off; entries 2 and 4 carry EIO.
    auto erases = flash.Journal(FlashOp::Erase);
    ASSERT_EQ(5u, erases.size());
    EXPECT_EQ(EIO, erases[2].error);
    EXPECT_EQ(EIO, erases[4].error);
}

TEST_F(FlashEmulatorTest, StuckBitSurvivesErase)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    uint32_t address = flash.WindowOf(zImage).address + 5;
    // Bit 3 of this byte is held at 0, so the erase brings it back as 0xFF with bit 3 clear: 0xF7.
    flash.StickBit(address, 3, false);
    Fd dev(flash.Device(zImage));
    ASSERT_EQ(0, EraseRequest(dev.fd, MEMERASE, 0, kBlock));
    EXPECT_EQ(0xF7, flash.Read(address, 1)[0]);
}

}  // namespace

namespace {

TEST(FlashEmulatorTeardown, EndsWhileADeviceIsStillOpen)
{
    int fd = -1;
    {
        FlashEmulator flash;
        // The descriptor outlives the emulator, which is destroyed at the end of the block while
        // the device is still open.
        fd = open(flash.Device(0).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
    }
    uint8_t byte;
    EXPECT_EQ(-1, read(fd, &byte, 1)) << "the device is gone";
    // The descriptor is still the process's to close after the failed read.
    close(fd);
}

}  // namespace

namespace {

// The way runs of the real updater see the flash: the test process serves it and
// the sandbox gets its devices bound over the product's paths.
TEST(FlashEmulatorInAppliance, DdCopiesAPartitionOutAndBackThroughDevMtd)
{
    VXT_REQUIRE_ROOT();
    FlashEmulator flash;
    vxt::Appliance appliance;
    // Device i is bound at /dev/mtd<i> inside the sandbox.
    for (int i = 0; i < flash.DeviceCount(); ++i)
        appliance.Bind(flash.Device(i), "/dev/mtd" + std::to_string(i));
    const int rd = flash.DeviceOf("rd.gz");
    auto content = FlashEmulator::RandomBytes(flash.WindowOf(rd).size, 21);
    flash.SetPartitionContent(rd, content);

    // The command names /dev/mtd2, so this relies on rd.gz being device 2 in the default layout.
    auto out = appliance.Run({"/bin/dd", "if=/dev/mtd2", "of=/tmp/mtd_rd.gz", "bs=16384"});
    ASSERT_EQ(0, out.status) << out.err;
    std::string copy = appliance.ReadFile("/tmp/mtd_rd.gz");
    EXPECT_EQ(std::string(content.begin(), content.end()), copy);

    // The partition's content is replaced before the copy back, so the final comparison passes
    // only if dd's writes reach the device.
    flash.SetPartitionContent(rd, {});
    auto back = appliance.Run({"/bin/dd", "if=/tmp/mtd_rd.gz", "of=/dev/mtd2", "bs=131072"});
    ASSERT_EQ(0, back.status) << back.err;
    EXPECT_EQ(content, flash.PartitionBytes(rd));
    // The copy back went through the device's write path and was journaled.
    EXPECT_FALSE(flash.Journal(FlashOp::Write).empty());
}

}  // namespace
