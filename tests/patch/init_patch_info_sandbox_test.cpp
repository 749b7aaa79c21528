// The MTD patch table built from the FIS directory of the emulated flash and the patch's images.
#include "mtd_patch_fixture.h"

#include <functional>
#include <sys/stat.h>
#include "vxtesting/emulation.h"

namespace {

using mtdtest::Contains;
using mtdtest::LinesSince;

class InitPatchInfo : public mtdtest::MtdPatchTest {
protected:
    // The padded copy of the boot-loader image is removed; "/tmp/imgbuff.tmp" is a planted name.
    static void ExpectNoTemporaryLeft()
    {
        // Every entry in /tmp whose name starts with "imgbuff." fails the check, except the exact
        // name "imgbuff.tmp", which the tests plant themselves and clean up on their own.
        for (const auto &entry : std::filesystem::directory_iterator("/tmp")) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.starts_with("imgbuff.") && name != "imgbuff.tmp") << "temporary left behind: " << name;
        }
    }
};

// With no image in the patch directory, each of the six rows should mirror its directory record
// and stay unmarked.
TEST_F(InitPatchInfo, WithoutImagesEveryRowKeepsTheFlash)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    auto fis = ReadFis();
    ASSERT_EQ(fis.size(), 6u);
    // The call fills grgMtdPatchInfo in place from the records and their count, so the rows read
    // below are its output.
    ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);

    // The erase block size is a global that the call sets from the flash; the log line below
    // reports the same value with the 0x400000 flash size.
    EXPECT_EQ(gEraseBlockSize, 0x10000u);
    const auto lines = LinesSince(mark);
    EXPECT_TRUE(Contains(lines, "flashsize = 0x00400000, eraseblock = 0x00010000"));
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(grgMtdPatchInfo[i].part);
        const auto &p = flash.Layout().partitions[i];
        const UPDT_PATCH_INFO &row = grgMtdPatchInfo[i];
        // Row starts are absolute addresses: 0xF8000000 plus the partition's offset within the
        // flash.
        EXPECT_EQ(row.start, 0xF8000000u + p.offset);
        EXPECT_EQ(row.size, p.size);
        EXPECT_EQ(row.datalen, p.dataLength);
        // The balance is the partition's blocks minus the blocks its data fills, rounded up. For
        // example, a 0x200000 partition (32 blocks) holding 0x30001 bytes gives 32 - 4 = 28.
        EXPECT_EQ(row.balance, static_cast<int32_t>(p.size / 0x10000 - (p.dataLength + 0xFFFF) / 0x10000));
        EXPECT_EQ(row.fneedupdate, 0);
        EXPECT_EQ(row.nadjust, 0);
        // Each row without an image logs its own file as missing from the package.
        EXPECT_TRUE(Contains(lines, std::string("file [") + row.file + "] not included in the patch package "));
    }
}

TEST_F(InitPatchInfo, ImagesNeedWholeEraseBlocks)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    struct Case {
        const char *name;
        size_t zImage;        // bytes of the image
        int32_t balance;      // of the zImage row (32 blocks)
    } const cases[] = {
        {"exactly 3 blocks", 3 * 0x10000, 29},
        {"one byte past 3 blocks", 3 * 0x10000 + 1, 28},
        {"one byte", 1, 31},
        {"the whole partition", 32 * 0x10000, 0},
        {"larger than the partition: negative, resized when written", 35 * 0x10000, -3},
    };
    // Balance for the 32-block zImage row is 32 minus the image's blocks, rounded up. 3 blocks
    // plus one byte needs 4, giving 28. 35 blocks gives -3, which this step still accepts.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The call writes into grgMtdPatchInfo, so each case restores the defaults first or it
        // would see the previous case's row.
        std::memcpy(grgMtdPatchInfo, grgMtdPatchInfoDefault, sizeof grgMtdPatchInfoDefault);
        AddImage("zImage", c.zImage, 7);
        auto fis = ReadFis();
        ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);
        const UPDT_PATCH_INFO &row = Row("zImage");
        EXPECT_EQ(row.fneedupdate, 1);
        EXPECT_EQ(row.datalen, c.zImage);
        EXPECT_EQ(row.balance, c.balance);
        // The row's place and size come from the directory, not the image: zImage starts 0x40000
        // into the flash and spans 32 blocks whatever the image's length.
        EXPECT_EQ(row.start, 0xF8040000u);
        EXPECT_EQ(row.size, 0x200000u);
        // A row whose file is absent stays unmarked even when another row has an image.
        EXPECT_EQ(Row("rd.gz").fneedupdate, 0);
    }
}

TEST_F(InitPatchInfo, BlockTotalUpToTheFlashSize)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // 64 blocks of flash; rows without an image count nothing.
    AddImage("zImage", 40 * 0x10000, 1);
    // 40 + 24 = 64 blocks, exactly the 0x400000 / 0x10000 blocks of the flash, so this first call
    // is accepted.
    AddImage("rd.bin", 24 * 0x10000, 2);
    auto fis = ReadFis();
    EXPECT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);

    // One byte more makes rd.bin need 25 blocks: 40 + 25 = 65 exceeds 64. The logged total is 65
    // and the call returns -1.
    AddImage("rd.bin", 24 * 0x10000 + 1, 2);
    // The first call left its results in the table, so it is reset before the second; the records
    // read earlier are reused unchanged.
    std::memcpy(grgMtdPatchInfo, grgMtdPatchInfoDefault, sizeof grgMtdPatchInfoDefault);
    EXPECT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), -1);
    EXPECT_TRUE(Contains(LinesSince(mark), "): the binary size exceeds flash size limit(total = 65)"));
}

TEST_F(InitPatchInfo, DirectoryFaults)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const auto good = ReadFis();
    struct Case {
        const char *name;
        void (*edit)(std::vector<FIS_DIR_ENTRY> &);
        const char *message;
    } const cases[] = {
        {"no RedBoot record: base 0, then row 0 is missing",
         [](std::vector<FIS_DIR_ENTRY> &f) { f.erase(f.begin()); }, "): get idx of partition 0 [RedBoot] fail"},
        {"no FIS Directory record", [](std::vector<FIS_DIR_ENTRY> &f) { f.pop_back(); }, "): flashsize == 0"},
        {"a table row's partition missing",
         [](std::vector<FIS_DIR_ENTRY> &f) { f.erase(f.begin() + 3); }, "): get idx of partition 3 [vendor] fail"},
        {"FIS Directory below RedBoot",
         [](std::vector<FIS_DIR_ENTRY> &f) { f.back().flash_base = f.front().flash_base; }, "ulAddrMtd7 = f8000000"},
        {"directory reaching past the address space",
         [](std::vector<FIS_DIR_ENTRY> &f) { f.back().size = 0x10000000; }, "): flashsize == 0"},
        {"record names compare without case; an unterminated name matches nothing",
         [](std::vector<FIS_DIR_ENTRY> &f) { std::memset(f[1].name, 'z', sizeof f[1].name); },
         "): get idx of partition 1 [zImage] fail"},
    };
    // Each case edits its own copy of the good directory, so one case's edit never carries into
    // the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto fis = good;
        c.edit(fis);
        // Counting syslog lines before the call confines the message check to what this case
        // logged.
        const size_t before = vxt::SandboxSyslogLines().size();
        std::memcpy(grgMtdPatchInfo, grgMtdPatchInfoDefault, sizeof grgMtdPatchInfoDefault);
        EXPECT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), -1);
        EXPECT_TRUE(Contains(LinesSince(before), c.message));
    }
    auto upper = good;
    // An upper-case name in the record still matches the row "rd.gz", because record names compare
    // without case.
    std::strcpy(upper[2].name, "RD.GZ");
    EXPECT_EQ(UPDTInitPatchInfo(upper.data(), static_cast<int>(upper.size())), 0);
    // A null directory or a zero count is refused.
    EXPECT_EQ(UPDTInitPatchInfo(nullptr, 6), -1);
    EXPECT_EQ(UPDTInitPatchInfo(upper.data(), 0), -1);
}

TEST_F(InitPatchInfo, BootLoaderAlreadyInTheFlashIsSkipped)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // The partition's current bytes, over its whole size, serve as the starting point for the
    // over-long case.
    const auto current = flash.PartitionBytes(0);
    // The image is what the flash holds up to the last byte that is not erased.
    const auto content = vxt::FlashEmulator::RandomBytes(flash.Layout().partitions[0].dataLength, 500);
    // Truncating on each write makes a shorter image in a later case replace, not overlay, the
    // earlier one.
    auto write = [&](std::vector<uint8_t> bytes) {
        std::ofstream(patchDir / "RedBoot.msys", std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    // A link planted at the old fixed temporary name is neither written through nor used.
    mtdtest::ReadFile("/tmp/victim");
    // A plain file with known content, and a symbolic link to it at "/tmp/imgbuff.tmp". The last
    // check shows the file still reads "keep" after every case.
    std::ofstream("/tmp/victim") << "keep";
    symlink("/tmp/victim", "/tmp/imgbuff.tmp");

    struct Case {
        const char *name;
        std::vector<uint8_t> image;
        int fneedupdate;
    };
    auto changed = content;
    // Flipping one bit at offset 100 makes an image of the same length that differs from the
    // flash.
    changed[100] ^= 0x01;
    auto longer = current;
    // One 0xFF byte past the whole partition. It is compared without padding, so it counts as
    // different.
    longer.push_back(0xFF);
    const Case cases[] = {
        {"same image, padded to the partition", content, 0},
        {"one byte differs", changed, 1},
        {"longer than the partition: compared unpadded", longer, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        write(c.image);
        std::memcpy(grgMtdPatchInfo, grgMtdPatchInfoDefault, sizeof grgMtdPatchInfoDefault);
        const size_t before = vxt::SandboxSyslogLines().size();
        auto fis = ReadFis();
        ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);
        const UPDT_PATCH_INFO &row = Row("RedBoot");
        EXPECT_EQ(row.fneedupdate, c.fneedupdate);
        // When the image is skipped, the row keeps the directory's data length; when it is
        // written, the row takes the image file's length.
        EXPECT_EQ(row.datalen, c.fneedupdate ? c.image.size() : fis[0].data_length);
        // The skip line is logged exactly when the row is left unmarked, and never when the image
        // differs.
        EXPECT_EQ(Contains(LinesSince(before), "Skipping RedBoot.msys due to the checksum matches"), c.fneedupdate == 0);
        // RedBoot.msys exists in every case, so it is never logged as missing from the package.
        EXPECT_FALSE(Contains(LinesSince(before), "file [RedBoot.msys] not included"));
        ExpectNoTemporaryLeft();
    }
    EXPECT_EQ(mtdtest::ReadFile("/tmp/victim"), "keep");
}

TEST_F(InitPatchInfo, BootLoaderKeptWhenTheFlashCannotBeChecked)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // The image differs from the flash, but the flash's checksum cannot be read: the boot
    // loader that booted this system stays, and the log says why rather than claiming a match.
    auto image = flash.PartitionBytes(0);
    image[10] ^= 0x01;
    std::ofstream(patchDir / "RedBoot.msys", std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    // The first flash read fails with EIO, so the flash checksum is unavailable for the
    // comparison.
    flash.AddFault(vxt::FlashFault::Fail(vxt::FlashOp::Read, 1, EIO, 0));
    auto fis = ReadFis();
    ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);
    // An unreadable flash leaves the row unmarked with the directory's data length, as a match
    // would. Only the log line differs.
    EXPECT_EQ(Row("RedBoot").fneedupdate, 0);
    EXPECT_EQ(Row("RedBoot").datalen, fis[0].data_length);
    EXPECT_TRUE(Contains(LinesSince(mark), "Skipping RedBoot.msys: the checksum of /dev/mtd0 cannot be read"));
    EXPECT_FALSE(Contains(LinesSince(mark), "due to the checksum matches"));
}

TEST_F(InitPatchInfo, BootLoaderComparedWhateverLiesAtTheOldTemporaryName)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // A directory at the old fixed name cannot be removed; the padded copy is made elsewhere, so
    // an image that differs from the flash is still found to differ.
    auto image = flash.PartitionBytes(0);
    image[10] ^= 0x01;
    std::ofstream(patchDir / "RedBoot.msys", std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    // Any earlier link or file at the name is removed before a directory is made there.
    std::filesystem::remove("/tmp/imgbuff.tmp");
    ASSERT_TRUE(std::filesystem::create_directory("/tmp/imgbuff.tmp"));
    auto fis = ReadFis();
    ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);
    EXPECT_EQ(Row("RedBoot").fneedupdate, 1);
    EXPECT_EQ(Row("RedBoot").datalen, image.size());
    EXPECT_FALSE(Contains(LinesSince(mark), "Skipping RedBoot.msys"));
    // Nothing is written into the planted directory; it is removed at the end so later tests start
    // without it.
    EXPECT_TRUE(std::filesystem::is_empty("/tmp/imgbuff.tmp"));
    ExpectNoTemporaryLeft();
    std::filesystem::remove("/tmp/imgbuff.tmp");
}

// Only a partition the run changes may not overlap another: its erase would destroy the other.
// Partitions it leaves alone stay as the directory has them, overlapping or not.
TEST_F(InitPatchInfo, OverlapsOfPartitionsTheRunChangesAreRefused)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    using Edit = std::function<void(std::vector<FIS_DIR_ENTRY> &)>;
    // zImage at 0xF8040000 with 0x200000 ends exactly where rd.gz starts at 0xF8240000. One more
    // block (0x210000) makes the two share a block.
    const Edit zImageIntoRdGz = [](std::vector<FIS_DIR_ENTRY> &f) { f[1].size += 0x10000; };
    // RedBoot Config at 0xF83E0000 grows to 0x20000 and so reaches past 0xF83F0000, where FIS
    // Directory starts.
    const Edit configIntoDirectory = [](std::vector<FIS_DIR_ENTRY> &f) { f[4].size += 0x10000; };
    const std::string zImageLine = "partitions [zImage] 0xF8040000+0x210000 and [rd.gz] 0xF8240000+0x190000 overlap";
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, size_t>> images;
        Edit edit;
        int expected;
        std::string line;  // the overlap line, or empty when none is logged
    } const cases[] = {
        {"zImage written, reaching into rd.gz", {{"zImage", 0x150000}}, zImageIntoRdGz, -1, zImageLine},
        {"rd.gz written, zImage reaching into it", {{"rd.bin", 0x100000}}, zImageIntoRdGz, -1, zImageLine},
        {"rd.gz resized, so zImage may move", {{"rd.bin", 0x1A0000}}, zImageIntoRdGz, -1, zImageLine},
        {"RedBoot Config written, reaching into FIS Directory", {{"RedBoot Config", 0x1000}}, configIntoDirectory, -1,
         "partitions [RedBoot Config] 0xF83E0000+0x20000 and [FIS Directory] 0xF83F0000+0x10000 overlap"},
        {"overlapping rows none written", {}, zImageIntoRdGz, 0, ""},
        {"RedBoot Config into FIS Directory, zImage written", {{"zImage", 0x150000}}, configIntoDirectory, 0, ""},
        {"touching is not overlapping", {{"zImage", 0x150000}, {"rd.bin", 0x100000}}, [](std::vector<FIS_DIR_ENTRY> &) {}, 0,
         ""},
        {"a record no row names is not looked at", {{"zImage", 0x150000}},
         [](std::vector<FIS_DIR_ENTRY> &f) {
             // A copy of zImage's record under the name "spare" overlaps zImage entirely. No row
             // names it, so it causes no refusal.
             f.push_back(f[1]);
             std::snprintf(f.back().name, sizeof f.back().name, "%s", "spare");
         },
         0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::memcpy(grgMtdPatchInfo, grgMtdPatchInfoDefault, sizeof grgMtdPatchInfoDefault);
        // Each image gets its own seed, 70 plus its position in the case.
        for (size_t i = 0; i < c.images.size(); ++i) {
            AddImage(c.images[i].first, c.images[i].second, static_cast<uint32_t>(70 + i));
        }
        auto fis = ReadFis();
        c.edit(fis);
        const size_t before = vxt::SandboxSyslogLines().size();
        EXPECT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), c.expected);
        const auto lines = LinesSince(before);
        // Any line containing " overlap" counts, so a case that expects none also fails on an
        // unexpected overlap message.
        EXPECT_EQ(Contains(lines, " overlap"), !c.line.empty());
        if (!c.line.empty()) {
            EXPECT_TRUE(Contains(lines, c.line)) << c.line;
        }
        // The images are removed so the next case starts with only its own files in the patch
        // directory.
        for (const auto &image : c.images) {
            std::filesystem::remove(patchDir / image.first);
        }
    }
}

// A row whose partition the directory lacks is named once, where its turn comes.
TEST_F(InitPatchInfo, MissingPartitionIsNamedOnceInItsTurn)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    auto fis = ReadFis();
    // Dropping record 3 leaves the vendor row without a partition, while the rd.gz row before it
    // is still found.
    fis.erase(fis.begin() + 3);
    EXPECT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), -1);
    const auto lines = LinesSince(mark);
    std::vector<std::string> seen;
    // Each known text is collected once per line that holds it, in log order. The expected vector
    // therefore fails on a repeat, an omission or a different order.
    for (const std::string &line : lines) {
        for (const char *text : {"PATCHINFO: part[rd.gz]", "unknown partition name [vendor]", "get idx of partition 3 [vendor] fail"}) {
            if (line.find(text) != std::string::npos) {
                seen.emplace_back(text);
            }
        }
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"PATCHINFO: part[rd.gz]", "unknown partition name [vendor]",
                                               "get idx of partition 3 [vendor] fail"}));
}

TEST_F(InitPatchInfo, LookupsIgnoreCase)
{
    // Device lookup ignores case and maps "RedBoot Config" to its device path.
    EXPECT_STREQ(SzUPDTGetDeviceByName("redboot config"), "/dev/mtd4");
    // An unknown name or a null gives nullptr and logs why, as checked below.
    EXPECT_EQ(SzUPDTGetDeviceByName("kernel"), nullptr);
    EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
    auto fis = ReadFis();
    // The index search ignores case too, but looks only at the first count records. With count 1,
    // zImage at index 1 is out of reach; with count 0, nothing is searched.
    EXPECT_EQ(GetIdxByName("ZIMAGE", fis.data(), 6), 1);
    EXPECT_EQ(GetIdxByName("zImage", fis.data(), 1), -1);
    EXPECT_EQ(GetIdxByName("zImage", fis.data(), 0), -1);
    EXPECT_EQ(GetIdxByName(nullptr, fis.data(), 6), -1);
    const auto lines = LinesSince(mark);
    EXPECT_TRUE(Contains(lines, "SzUPDTGetDeviceByName("));
    EXPECT_TRUE(Contains(lines, "): unknown partition name [kernel]"));
    EXPECT_TRUE(Contains(lines, "): parameter error"));
    // Vendor and FIS Directory count as fixed regardless of case, rd.gz does not.
    EXPECT_EQ(UPDTIsFixedPartition("Vendor"), 1);
    EXPECT_EQ(UPDTIsFixedPartition("fis directory"), 1);
    EXPECT_EQ(UPDTIsFixedPartition("rd.gz"), 0);
}

TEST_F(InitPatchInfo, ChecksumOfAFile)
{
    // Both results come back as decimal text in 16-byte buffers; the size of 12345 bytes reads
    // "12345".
    char cksum[16], size[16];
    AddImage("image", 12345, 3);
    ASSERT_EQ(UPDTGetCksum((patchDir / "image").c_str(), cksum, size), 0);
    EXPECT_STREQ(size, "12345");
    EXPECT_EQ(vxt::CksumStandinRun(patchDir / "image").first, cksum);
    // A name that a shell would expand is only a name here.
    const std::string odd = (patchDir / "a b;$(touch pwned)").string();
    std::ofstream(odd) << "x";
    ASSERT_EQ(UPDTGetCksum(odd.c_str(), cksum, size), 0);
    EXPECT_STREQ(size, "1");
    EXPECT_FALSE(std::filesystem::exists(patchDir / "pwned"));
    // A missing file fails with -1 and logs the error.
    EXPECT_EQ(UPDTGetCksum((patchDir / "missing").c_str(), cksum, size), -1);
    EXPECT_TRUE(Contains(LinesSince(mark), "Fail to get checksum, err="));
}

}  // namespace

namespace {

// A FIFO at the boot loader's name is never read for the comparison (that would block the run for
// ever): the row is left to the write, which refuses an image that is no regular file.
TEST_F(InitPatchInfo, BootLoaderThatIsAFifoIsNotRead)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // Opening a FIFO for reading blocks until a writer appears, so a read of it would hang.
    ASSERT_EQ(mkfifo((patchDir / "RedBoot.msys").c_str(), 0644), 0);
    // If the call blocks, SIGALRM after 60 seconds ends the process, so the failure shows instead
    // of a hang; alarm(0) cancels it on return.
    alarm(60);  // a regression blocks in the copy: end the program rather than the suite
    auto fis = ReadFis();
    ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);
    alarm(0);
    // With no comparison possible, the row stays marked for update and the skip line never
    // appears.
    EXPECT_EQ(Row("RedBoot").fneedupdate, 1);
    EXPECT_FALSE(Contains(LinesSince(mark), "Skipping RedBoot.msys"));
    ExpectNoTemporaryLeft();
}

}  // namespace
