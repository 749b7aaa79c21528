// The second flash variant on the emulated eight-partition flash bound over "/dev/mtd0".."/dev/mtd7":
// reading the partition table, the patch table, the format, the write and the rollback.
#include "mtd_patch_fixture.h"
#include "msys_patch.h"
#include "vxtesting/msys_requests.h"
#include "vxtesting/emulation.h"

VXT_MSYS_REQUESTS_ADAPTOR();

namespace {

using mtdtest::Contains;
using mtdtest::LinesSince;
using vxt::FlashEmulator;
using vxt::FlashFault;
using vxt::FlashOp;

// One erase unit in bytes. Tests expect gEraseBlockSize to be set to it, and the dd commands use
// it as their block size.
constexpr uint32_t kUnit = 16384;

class MSysPatch : public ::testing::Test {
public:
    void SetUp() override
    {
        ASSERT_TRUE(vxt::InSandbox()) << "must run inside appliance-run";
        // The emulator's eight partitions answer at "/dev/mtd0".."/dev/mtd7" for the code under
        // test.
        flash.BindOverDevices("/dev/mtd");
        // mkdtemp replaces the Xs to give each test its own patch directory.
        char templ[] = "/tmp/patch.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        UsePatchDir(templ);
        // Every partition holds distinct content over its whole size, so a misplaced or
        // truncated restore shows; the backups hold the same bytes.
        for (int d = 0; d < 8; ++d) {
            // The seed 900 + d gives every partition different bytes over its full window size,
            // not just its data length.
            flash.SetPartitionContent(d, FlashEmulator::RandomBytes(flash.WindowOf(d).size, 900 + d));
        }
        // The whole flash image before any update, which ExpectOriginalFlash and OriginalPartition
        // compare against.
        originalImage = flash.Image();
        // The table is cleared and then filled with the MSys defaults. Any rows past the default
        // copy read zero, not a previous test's values.
        std::memset(grgMtdPatchInfo, 0, sizeof grgMtdPatchInfo);
        std::memcpy(grgMtdPatchInfo, grgMSysPatchInfoDefault, sizeof grgMSysPatchInfoDefault);
        // These globals are shared by the code under test and changed by some tests, so each test
        // starts from the same values.
        gMtdPatchCount = UPDT_MSYS_PARTITIONS;
        gEraseBlockSize = 0;
        gGroupUpdate = 0;
        // Removing the progress file makes Progress() report only what this test's run wrote.
        std::remove("/tmp/update.progress");
        // Lines() reads the syslog from here on, so earlier tests' lines are not seen.
        mark = vxt::SandboxSyslogLines().size();
    }

    void TearDown() override
    {
        // The working directory is left before the patch directory is removed. After a failure the
        // directory is kept for inspection.
        chdir("/");
        if (!HasFailure()) {
            std::filesystem::remove_all(patchDir);
        }
    }

    void UsePatchDir(const std::filesystem::path &dir)
    {
        patchDir = dir;
        // The process also runs inside the patch directory, and gszPatchDir gets its path,
        // truncated to the buffer by snprintf.
        ASSERT_EQ(chdir(patchDir.c_str()), 0);
        std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", patchDir.c_str());
    }

    // What a run saves before the write: every partition whole, as "b@ckup/mtd_<name>".
    void TakeBackups()
    {
        std::filesystem::create_directories(patchDir / "b@ckup");
        for (int d = 0; d < 8; ++d) {
            // Backups hold each partition's whole window, not just its data length. This is the
            // size the short-backup checks compare against.
            const auto bytes = flash.PartitionBytes(d);
            std::ofstream(patchDir / "b@ckup" / ("mtd_" + flash.Layout().partitions[d].name), std::ios::binary)
                .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
    }

    std::vector<uint8_t> AddImage(const std::string &name, size_t size, uint32_t seed)
    {
        auto bytes = FlashEmulator::RandomBytes(size, seed);
        std::ofstream(patchDir / name, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }

    // An image file of a size, without content (only its size is read).
    void AddSparseImage(const std::string &name, uint64_t size)
    {
        // A file of the size with no written data. resize_file extends it, so a 5 GB image costs
        // no disk.
        std::ofstream(patchDir / name, std::ios::binary).close();
        std::filesystem::resize_file(patchDir / name, size);
    }

    std::vector<FIS_DIR_ENTRY> Records()
    {
        std::vector<FIS_DIR_ENTRY> fis(8);
        // EXPECT rather than ASSERT, since the helper returns a value; callers still get eight
        // records.
        EXPECT_EQ(8, UPDTMSysGetPartitionInfo(fis.data()));
        return fis;
    }

    // Reads the table, fills the patch table and takes the backups, as a caller does.
    void Prepare()
    {
        // Backups are taken before the table is read, so they hold the flash as it was before any
        // write.
        TakeBackups();
        fis = Records();
        ASSERT_EQ(0, UPDTMSysInitPatchInfo(fis.data(), 8));
    }

    std::vector<uint8_t> OriginalPartition(int d)
    {
        const auto &p = flash.Layout().partitions[d];
        // Slices the snapshot at the offset and size the layout gives for the partition.
        return {originalImage.begin() + p.offset, originalImage.begin() + p.offset + p.size};
    }

    void ExpectStartsWith(int device, const std::vector<uint8_t> &bytes, size_t count, const char *what)
    {
        const auto now = flash.PartitionBytes(device);
        ASSERT_GE(now.size(), count) << "mtd" << device;
        ASSERT_GE(bytes.size(), count);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(count), now.begin()))
            << "mtd" << device << " does not hold " << what;
    }

    void ExpectOriginalFlash()
    {
        // Restoring means the same bytes and also each window back at its layout address and size.
        EXPECT_TRUE(flash.Image() == originalImage) << "flash bytes differ from before the update";
        for (int d = 0; d < 8; ++d) {
            const auto &p = flash.Layout().partitions[d];
            EXPECT_EQ(p.offset, flash.WindowOf(d).address) << "mtd" << d;
            EXPECT_EQ(p.size, flash.WindowOf(d).size) << "mtd" << d;
        }
    }

    std::vector<std::string> Lines() { return LinesSince(mark); }
    std::string Progress() { return mtdtest::ReadFile("/tmp/update.progress"); }

    FlashEmulator flash{vxt::FlashLayout::MSys()};
    std::vector<uint8_t> originalImage;
    std::filesystem::path patchDir;
    std::vector<FIS_DIR_ENTRY> fis;
    size_t mark = 0;
};

TEST_F(MSysPatch, PartitionTableBecomesFisShapedRecords)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    std::vector<FIS_DIR_ENTRY> records(8);
    // The 0xAB fill shows which fields the call writes; the rest must keep it.
    std::memset(records.data(), 0xAB, records.size() * sizeof(FIS_DIR_ENTRY));
    ASSERT_EQ(8, UPDTMSysGetPartitionInfo(records.data()));
    uint32_t base = 0;
    for (int i = 0; i < 8; ++i) {
        const auto &p = flash.Layout().partitions[i];
        SCOPED_TRACE(p.name);
        EXPECT_STREQ(p.name.c_str(), records[i].name);
        EXPECT_EQ(base, records[i].flash_base);
        EXPECT_EQ(p.size, records[i].size);
        EXPECT_EQ(p.dataLength, records[i].data_length);
        EXPECT_EQ(0xABABABABu, records[i].mem_base) << "fields not written keep the caller's bytes";
        EXPECT_EQ(0xAB, records[i].reserved[219]);
        // flash_base is the sum of the sizes of the partitions before it, starting at 0.
        base += p.size;
    }
}

TEST_F(MSysPatch, PartitionTableFailures)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    std::vector<FIS_DIR_ENTRY> records(8);
    std::memset(records.data(), 0xAB, records.size() * sizeof(FIS_DIR_ENTRY));
    const auto untouched = records;
    auto same = [&] { return std::memcmp(records.data(), untouched.data(), 8 * sizeof(FIS_DIR_ENTRY)) == 0; };

    // The table request fails with EIO (errno 5), and the records must stay untouched.
    flash.AddFault(FlashFault::Fail(FlashOp::GetTable, 1, EIO));
    EXPECT_EQ(-1, UPDTMSysGetPartitionInfo(records.data()));
    EXPECT_TRUE(Contains(Lines(), "UPDTMSysGetPartitionInfo")) << "fail to get partition information";
    EXPECT_TRUE(Contains(Lines(), "fail to get partition information, errno = 5"));
    EXPECT_TRUE(same());

    // The device open fails with ENXIO (errno 6), so /dev/mtd0 is named in the log.
    flash.AddFault(FlashFault::Fail(FlashOp::Open, 1, ENXIO, 0));
    EXPECT_EQ(-1, UPDTMSysGetPartitionInfo(records.data()));
    EXPECT_TRUE(Contains(Lines(), "fail to open /dev/mtd0, errno = 6"));

    // A name that does not fit the 16-byte field is refused, not written past it.
    grgMtdPatchInfo[3].part = "a name of 16 chr";
    EXPECT_EQ(-1, UPDTMSysGetPartitionInfo(records.data()));
    EXPECT_TRUE(same());
}

TEST_F(MSysPatch, PatchTableCountsUnitsAgainstTheCapacity)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // The rows without an image count the units of their current data: 8 + 384 + 2 + 1 + 1 + 4.
    const uint64_t absentUnits = 8 + 384 + 2 + 1 + 1 + 4;
    struct Case {
        const char *name;
        uint64_t zImage;      // bytes
        uint64_t reserved2;   // bytes
        int result;
    } const cases[] = {
        {"exactly 967 units", 300 * kUnit, (967 - absentUnits - 300) * kUnit, 0},
        {"968 units, the last one by one byte", 300 * kUnit, (967 - absentUnits - 300) * kUnit + 1, -1},
        {"a 5 GB image does not wrap into a small count", 5ull << 30, 0, -1},
    };
    const auto records = Records();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::memcpy(grgMtdPatchInfo, grgMSysPatchInfoDefault, sizeof grgMSysPatchInfoDefault);
        AddSparseImage("zImage", c.zImage);
        AddSparseImage("Reserved2", c.reserved2);
        EXPECT_EQ(c.result, UPDTMSysInitPatchInfo(records.data(), 8));
        EXPECT_EQ(kUnit, gEraseBlockSize);
    }
    EXPECT_TRUE(Contains(Lines(), "the binary size exceeds flash size limit(total = 968 blocks)"));

    // The last accepted table, row by row.
    std::memcpy(grgMtdPatchInfo, grgMSysPatchInfoDefault, sizeof grgMSysPatchInfoDefault);
    // One byte under 300 units still needs 300. An empty Reserved2 needs none, so the total of 700
    // fits.
    AddSparseImage("zImage", 300 * kUnit - 1);
    AddSparseImage("Reserved2", 0);
    ASSERT_EQ(0, UPDTMSysInitPatchInfo(records.data(), 8));
    const UPDT_PATCH_INFO &zImage = grgMtdPatchInfo[1];
    EXPECT_EQ(1, zImage.fneedupdate);
    EXPECT_EQ(300 * kUnit - 1, zImage.datalen);
    EXPECT_EQ(8 * kUnit, zImage.start);
    EXPECT_EQ(160 * kUnit, zImage.size);
    // A negative balance (-140) is accepted here; only the total against 967 decides.
    EXPECT_EQ(160 - 300, zImage.balance);
    const UPDT_PATCH_INFO &rdGz = grgMtdPatchInfo[2];
    EXPECT_EQ(0, rdGz.fneedupdate);
    EXPECT_EQ(0x600000u, rdGz.datalen);
    EXPECT_EQ(640 - 384, rdGz.balance);
    EXPECT_EQ(1, grgMtdPatchInfo[7].fneedupdate) << "an empty image is still an image";
    EXPECT_TRUE(Contains(Lines(), "file [rd.bin] not included in the patch package "));
    // Start 8 units is 0x20000 after RedBoot; the size is 160 units, 2621440 bytes.
    EXPECT_TRUE(Contains(Lines(), "PATCHINFO: partition[zImage] file[zImage] start = [0x00020000] size[0x2621440]"));

    EXPECT_EQ(-1, UPDTMSysInitPatchInfo(nullptr, 8));
    // Seven records cannot cover the eight rows in use.
    EXPECT_EQ(-1, UPDTMSysInitPatchInfo(records.data(), 7)) << "fewer records than rows in use";
}

TEST_F(MSysPatch, FormatRefusesBeforeTouchingTheDevice)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const uint32_t seven[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    const uint32_t tooMany[8] = {100, 100, 100, 100, 100, 100, 100, 268};
    // Any count other than 8, a null list, or units over the 967 capacity are refused before the
    // device is opened.
    EXPECT_EQ(-1, UPDTMSysFormat(seven, 7));
    EXPECT_TRUE(Contains(Lines(), "UPDTMSysFormat"));
    EXPECT_EQ(-1, UPDTMSysFormat(nullptr, 8));
    EXPECT_EQ(-1, UPDTMSysFormat(tooMany, 8)) << "968 units cannot follow the format";
    EXPECT_TRUE(flash.Journal(FlashOp::Open).empty());
    EXPECT_TRUE(flash.Image() == originalImage);

    struct Case { const char *name; FlashOp op; const char *message; } const cases[] = {
        {"format request fails", FlashOp::Format, "failed to format, errno = 5"},
        {"partition request fails", FlashOp::Partition, "failed to partition, errno = 5"},
    };
    // 7 × 100 + 267 = 967 units, exactly the capacity.
    const uint32_t units[8] = {100, 100, 100, 100, 100, 100, 100, 267};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        flash.AddFault(FlashFault::Fail(c.op, 1, EIO));
        EXPECT_EQ(-1, UPDTMSysFormat(units, 8));
        EXPECT_TRUE(Contains(Lines(), c.message));
    }
    // One format request per case: the first failed with no partition request after it, the second
    // succeeded and its partition request failed.
    EXPECT_EQ(2u, flash.Journal(FlashOp::Format).size()) << "no partition request after a failed format";

    ASSERT_EQ(0, UPDTMSysFormat(units, 8));
    // The last format request carries 967, the total of the units.
    EXPECT_EQ(967u, flash.Journal(FlashOp::Format).back().offset);
    for (int i = 0; i < 8; ++i) {
        // Each window afterwards spans its unit count times 16384 bytes.
        EXPECT_EQ(units[i] * kUnit, flash.WindowOf(i).size) << "mtd" << i;
    }
}

TEST_F(MSysPatch, WritesOnlyNewImagesWhenEverythingFits)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const auto zImage = AddImage("zImage", 100 * kUnit + 7, 11);
    const auto reserved1 = AddImage("Reserved1", 3 * kUnit, 12);
    Prepare();
    int repartitioned = 0;
    ASSERT_EQ(0, UPDTMSysDoPatch(fis.data(), 8, &repartitioned));
    EXPECT_EQ(0, repartitioned);
    // Both images fit their partitions (100 units + 7 bytes in 160, 3 in 85), so no format happens
    // and repartitioned stays 0.
    EXPECT_TRUE(flash.Journal(FlashOp::Format).empty());

    ExpectStartsWith(1, zImage, zImage.size(), "zImage");
    ExpectStartsWith(6, reserved1, reserved1.size(), "Reserved1");
    for (int d : {0, 2, 3, 4, 5, 7}) {
        EXPECT_TRUE(flash.PartitionBytes(d) == OriginalPartition(d)) << "mtd" << d << " was not to be written";
    }
    const auto lines = Lines();
    EXPECT_TRUE(Contains(lines, "UPDTMSysDoPatch: skip updating [rd.gz]"));
    // Paths in the dd command are quoted, and the block size is one unit.
    EXPECT_TRUE(Contains(lines, "szCmd=[/bin/dd if=\"" + patchDir.string() + "/zImage\" of=\"/dev/mtd1\" bs=16384]"));
    EXPECT_TRUE(Contains(lines, "UPDTMSysDoPatch: Finish updating [Reserved1]"));
    // The progress is 65 plus 5 times the row of the last write. Reserved1 is row 6, so 65 + 30 =
    // 95.
    EXPECT_EQ("P:95:", Progress().substr(0, 5)) << "65 + 5 x the row of the last write";
}

TEST_F(MSysPatch, FlagOnEntryWritesEveryRowMissingImagesFromTheBackup)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const auto zImage = AddImage("zImage", 20 * kUnit, 21);
    Prepare();
    // A set flag on entry makes every row be written, and rows without an image come from their
    // backups.
    int repartitioned = 1;
    ASSERT_EQ(0, UPDTMSysDoPatch(fis.data(), 8, &repartitioned));
    EXPECT_EQ(1, repartitioned);
    ExpectStartsWith(1, zImage, zImage.size(), "zImage");
    for (int d : {0, 2, 3, 4, 5, 6, 7}) {
        EXPECT_TRUE(flash.PartitionBytes(d) == OriginalPartition(d)) << "mtd" << d;
    }
    EXPECT_TRUE(Contains(Lines(), "/b@ckup/mtd_RedBoot Config\" of=\"/dev/mtd4\" bs=16384]"));
    // Reserved2, row 7, is written last from its backup: 65 + 5 × 7 = 100.
    EXPECT_EQ("P:100:", Progress().substr(0, 6));
}

TEST_F(MSysPatch, ImageTooLargeRepartitionsAndRollbackRestoresTheOldLayout)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // zImage needs 170 units in a 160-unit partition: rd.gz, with the most to spare, gives 10.
    const auto zImage = AddImage("zImage", 170 * kUnit, 31);
    Prepare();
    int repartitioned = 0;
    ASSERT_EQ(0, UPDTMSysDoPatch(fis.data(), 8, &repartitioned));
    EXPECT_EQ(1, repartitioned);
    EXPECT_TRUE(Contains(Lines(), "NEED RE-PARTITION!!"));
    // 8 + 170 + 630 + 8 + 1 + 1 + 85 + 64 = 967, the same capacity, with each window starting
    // where the previous one ends.
    const uint32_t units[8] = {8, 170, 630, 8, 1, 1, 85, 64};
    uint32_t address = 0;
    for (int d = 0; d < 8; ++d) {
        EXPECT_EQ(address, flash.WindowOf(d).address) << "mtd" << d;
        EXPECT_EQ(units[d] * kUnit, flash.WindowOf(d).size) << "mtd" << d;
        address += units[d] * kUnit;
    }
    ExpectStartsWith(1, zImage, zImage.size(), "zImage");
    // rd.gz gave blocks away: as much of its backup as its smaller partition holds (its data
    // needs only 384 units).
    ExpectStartsWith(2, OriginalPartition(2), 630 * kUnit, "the start of its backup");
    for (int d : {0, 3, 4, 5, 6, 7}) {
        EXPECT_TRUE(flash.PartitionBytes(d) == OriginalPartition(d)) << "mtd" << d << " rewritten from its backup";
    }
    // The records keep the old layout: the rollback re-creates it from them.
    EXPECT_EQ(160 * kUnit, fis[1].size);

    ASSERT_EQ(0, UPDTMSysRollBack(fis.data(), 8, repartitioned));
    ExpectOriginalFlash();
}

TEST_F(MSysPatch, FailuresAfterTheFormatAreRolledBack)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    struct Case {
        const char *name;
        FlashFault fault;
        bool reboot;
    } const cases[] = {
        {"a write to zImage fails", FlashFault::Fail(FlashOp::Write, 3, EIO, 1), false},
        {"the partition request fails", FlashFault::Fail(FlashOp::Partition, 1, EIO), false},
        {"power cut after the format", FlashFault::PowerCutAfter(FlashOp::Format, 1), true},
        {"power cut while rd.gz is written back", FlashFault::PowerCutAfter(FlashOp::Write, 5, 2), true},
    };
    AddImage("zImage", 170 * kUnit, 41);
    Prepare();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh table, since a failed run may leave changes in it.
        std::memcpy(grgMtdPatchInfo, grgMSysPatchInfoDefault, sizeof grgMSysPatchInfoDefault);
        ASSERT_EQ(0, UPDTMSysInitPatchInfo(fis.data(), 8));
        flash.AddFault(c.fault);
        int repartitioned = 0;
        EXPECT_EQ(-1, UPDTMSysDoPatch(fis.data(), 8, &repartitioned));
        // Even on failure the flag reports the format, so the rollback knows to re-create the old
        // layout.
        EXPECT_EQ(1, repartitioned) << "the old layout is gone: the rollback must re-create it";
        // A power cut leaves the emulator off; Reboot brings it back before the rollback runs.
        if (c.reboot) {
            EXPECT_TRUE(flash.PoweredOff());
            flash.Reboot();
        }
        // Faults are cleared so the rollback itself does not fail.
        flash.ClearFaults();
        ASSERT_EQ(0, UPDTMSysRollBack(fis.data(), 8, repartitioned));
        ExpectOriginalFlash();
    }
    // The failed write is reported by the command runner's own line.
    EXPECT_TRUE(Contains(Lines(), " UPDTExecute(")) << "no command runner line";
    EXPECT_TRUE(Contains(Lines(), "): failed to execute cmd=[/bin/dd if=\"" + patchDir.string() +
                                      "/zImage\" of=\"/dev/mtd1\" bs=16384], ret = "));
}

TEST_F(MSysPatch, RepartitioningNeedsEverySourceFirst)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    AddImage("zImage", 170 * kUnit, 51);
    Prepare();
    struct Case {
        const char *name;
        std::function<void()> arrange;
        const char *message;
    } const cases[] = {
        {"group update without every image", [] { gGroupUpdate = 1; },
         "failed to update. [RedBoot.msys] does not exist"},
        {"fewer rows than partitions", [] { gMtdPatchCount = 6; }, "re-partitioning needs all 8 rows, 6 in use"},
        {"group update with fewer rows names the missing image first",
         [] {
             gGroupUpdate = 1;
             gMtdPatchCount = 6;
         },
         "failed to update. [RedBoot.msys] does not exist"},
        // Last: the backup stays removed for the rows after it.
        {"backup of a row without an image is missing",
         [this] { std::filesystem::remove(patchDir / "b@ckup" / "mtd_vendor"); }, "/b@ckup/mtd_vendor] does not exist"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::memcpy(grgMtdPatchInfo, grgMSysPatchInfoDefault, sizeof grgMSysPatchInfoDefault);
        ASSERT_EQ(0, UPDTMSysInitPatchInfo(fis.data(), 8));
        c.arrange();
        // The journal and the mark are reset so the checks below see only this case's device use
        // and log.
        flash.ClearJournal();
        mark = vxt::SandboxSyslogLines().size();
        int repartitioned = 0;
        EXPECT_EQ(-1, UPDTMSysDoPatch(fis.data(), 8, &repartitioned));
        EXPECT_EQ(0, repartitioned);
        EXPECT_TRUE(Contains(Lines(), c.message));
        EXPECT_TRUE(flash.Journal(FlashOp::Open).empty()) << "the device was touched";
        EXPECT_TRUE(flash.Image() == originalImage);
        // The globals are restored so the next case starts from the fixture's values.
        gGroupUpdate = 0;
        gMtdPatchCount = UPDT_MSYS_PARTITIONS;
    }
}

TEST_F(MSysPatch, RollbackWithoutRepartitionRestoresEveryRow)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    AddImage("zImage", 50 * kUnit, 61);
    AddImage("vendor", 2 * kUnit, 62);
    Prepare();
    int repartitioned = 0;
    ASSERT_EQ(0, UPDTMSysDoPatch(fis.data(), 8, &repartitioned));
    ASSERT_EQ(0, repartitioned);
    ASSERT_FALSE(flash.Image() == originalImage);
    flash.ClearJournal();
    // A rollback after a run that did not repartition writes every row from its backup, formats
    // nothing, and ends at 65 + 5 × 7 = 100.
    ASSERT_EQ(0, UPDTMSysRollBack(fis.data(), 8, repartitioned));
    EXPECT_TRUE(flash.Journal(FlashOp::Format).empty());
    ExpectOriginalFlash();
    EXPECT_TRUE(Contains(Lines(), "command=[/bin/dd if=\"" + patchDir.string() + "/b@ckup/mtd_Reserved2\" of=\"/dev/mtd7\" bs=16384]"));
    EXPECT_EQ("P:100:", Progress().substr(0, 6));
}

TEST_F(MSysPatch, RollbackGoesOnPastAMissingBackup)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    AddImage("zImage", 170 * kUnit, 71);
    Prepare();
    int repartitioned = 0;
    ASSERT_EQ(0, UPDTMSysDoPatch(fis.data(), 8, &repartitioned));
    // Without zImage's backup the rollback cannot restore that row. It returns -1 but still
    // restores the others.
    std::filesystem::remove(patchDir / "b@ckup" / "mtd_zImage");
    EXPECT_EQ(-1, UPDTMSysRollBack(fis.data(), 8, repartitioned));
    // Every other partition is back, at its old place.
    for (int d : {0, 2, 3, 4, 5, 6, 7}) {
        EXPECT_TRUE(flash.PartitionBytes(d) == OriginalPartition(d)) << "mtd" << d;
    }
    // The old layout is re-created even so: zImage's window is back to 160 units.
    EXPECT_EQ(160 * kUnit, flash.WindowOf(1).size);

    // When the format fails during a rollback of a repartitioned run, the rollback fails.
    flash.AddFault(FlashFault::Fail(FlashOp::Format, 1, EIO));
    EXPECT_EQ(-1, UPDTMSysRollBack(fis.data(), 8, 1));
    EXPECT_TRUE(Contains(Lines(), "UPDTMSysRollBack"));
    EXPECT_EQ(-1, UPDTMSysRollBack(nullptr, 8, 0));
    EXPECT_EQ(-1, UPDTMSysRollBack(fis.data(), 0, 0));
}

TEST_F(MSysPatch, PatchDirectoryNameNeverReachesAShell)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // A directory name with double quotes, a command substitution and backticks. If a shell ran a
    // command with it, an "injected" file would appear.
    char templ[] = "/tmp/patch \"$(touch injected)\" `touch injected`.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const auto first = patchDir;
    UsePatchDir(templ);
    // The fixture's first directory is removed here, because TearDown only removes the directory
    // now in use.
    std::filesystem::remove_all(first);
    const auto zImage = AddImage("zImage", 10 * kUnit, 81);
    Prepare();
    int repartitioned = 1;
    ASSERT_EQ(0, UPDTMSysDoPatch(fis.data(), 8, &repartitioned));
    ExpectStartsWith(1, zImage, zImage.size(), "zImage");
    ASSERT_EQ(0, UPDTMSysRollBack(fis.data(), 8, 0));
    ExpectOriginalFlash();
    EXPECT_FALSE(std::filesystem::exists(patchDir / "injected"));
    EXPECT_FALSE(std::filesystem::exists("/injected"));
}

TEST_F(MSysPatch, ShortBackupIsNeverWrittenBack)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // rd.gz's backup cut to 100 of its 640 units.
    auto cutRdGz = [this] {
        // 100 units is 1638400 bytes, while rd.gz's partition is 640 units, 10485760 bytes.
        std::filesystem::resize_file(patchDir / "b@ckup" / "mtd_rd.gz", 100 * kUnit);
    };

    // Re-partitioning would write rd.gz (no image) from its backup: refused before the format.
    AddImage("zImage", 170 * kUnit, 91);
    Prepare();
    cutRdGz();
    flash.ClearJournal();
    int repartitioned = 0;
    // Repartitioning would write rd.gz from its short backup, so the run is refused before any
    // format and the flash is unchanged.
    EXPECT_EQ(-1, UPDTMSysDoPatch(fis.data(), 8, &repartitioned));
    EXPECT_EQ(0, repartitioned);
    EXPECT_TRUE(flash.Journal(FlashOp::Format).empty()) << "formatted with a short backup";
    EXPECT_TRUE(flash.Image() == originalImage);
    EXPECT_TRUE(Contains(Lines(), "/b@ckup/mtd_rd.gz] holds 1638400 bytes, partition [rd.gz] has 10485760"));

    // A rollback restores every other row and leaves rd.gz as the update wrote it, saying so.
    std::filesystem::remove(patchDir / "zImage");
    const auto rdBin = AddImage("rd.bin", 200 * kUnit, 92);
    // The backups are taken again from the unchanged flash, replacing the cut one, before the
    // second run.
    TakeBackups();
    std::memcpy(grgMtdPatchInfo, grgMSysPatchInfoDefault, sizeof grgMSysPatchInfoDefault);
    ASSERT_EQ(0, UPDTMSysInitPatchInfo(fis.data(), 8));
    // rd.bin of 200 units fits rd.gz's 640, so this run writes without repartitioning.
    ASSERT_EQ(0, UPDTMSysDoPatch(fis.data(), 8, &repartitioned));
    ASSERT_EQ(0, repartitioned);
    cutRdGz();
    // The rollback refuses the short backup for rd.gz, leaving the new rd.bin in place. It
    // restores every other row and returns -1.
    EXPECT_EQ(-1, UPDTMSysRollBack(fis.data(), 8, 0));
    EXPECT_TRUE(Contains(Lines(), "/b@ckup/mtd_rd.gz] is not the whole partition [rd.gz] of 10485760 bytes"));
    ExpectStartsWith(2, rdBin, rdBin.size(), "the new rd.bin, untouched by the short backup");
    for (int d : {0, 1, 3, 4, 5, 6, 7}) {
        EXPECT_TRUE(flash.PartitionBytes(d) == OriginalPartition(d)) << "mtd" << d;
    }
}

TEST_F(MSysPatch, ImagesThatCannotBeWrittenAreRefusedBeforeTheFlashChanges)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    struct Case {
        const char *name;
        std::function<void()> arrange;
        const char *message;
    } const cases[] = {
        // vendor is fixed: re-partitioning never gives it the 9th unit.
        {"image larger than a fixed row, in a group update",
         [this] {
             gGroupUpdate = 1;
             for (const auto &row : grgMSysPatchInfoDefault) {
                 // In a group update every row needs an image, so each row's file is given one
                 // unit before vendor's is replaced.
                 AddImage(row.file, kUnit, 101);
             }
             AddImage("vendor", 9 * kUnit, 102);
         },
         "image [%/vendor] of 147456 bytes does not fit [vendor] of 131072 bytes"},
        {"image larger than a fixed row, with backups",
         [this] { AddImage("vendor", 9 * kUnit, 103); }, "image [%/vendor] of 147456 bytes does not fit [vendor]"},
        // zImage comes first and would be written before the directory is met.
        {"a directory given as an image",
         [this] {
             AddImage("zImage", 10 * kUnit, 104);
             std::filesystem::create_directory(patchDir / "Reserved1");
         },
         "image [%/Reserved1] of [Reserved1] is not a regular file"},
        {"an empty image",
         [this] {
             AddImage("zImage", 10 * kUnit, 105);
             // The table step marks an empty image (see the capacity test), but the write step
             // refuses it before the flash changes.
             AddImage("Reserved2", 0, 106);
         },
         "image [%/Reserved2] of 0 bytes does not fit [Reserved2] of 1048576 bytes"},
    };
    TakeBackups();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &row : grgMSysPatchInfoDefault) {
            // remove_all also clears the directory that a case made at "Reserved1".
            std::filesystem::remove_all(patchDir / row.file);
        }
        gGroupUpdate = 0;
        c.arrange();
        std::memcpy(grgMtdPatchInfo, grgMSysPatchInfoDefault, sizeof grgMSysPatchInfoDefault);
        fis = Records();
        ASSERT_EQ(0, UPDTMSysInitPatchInfo(fis.data(), 8));
        flash.ClearJournal();
        mark = vxt::SandboxSyslogLines().size();
        int repartitioned = 0;
        EXPECT_EQ(-1, UPDTMSysDoPatch(fis.data(), 8, &repartitioned));
        EXPECT_EQ(0, repartitioned);
        std::string message = c.message;
        // Each message holds a "%" where the test's own patch directory path goes.
        message.replace(message.find('%'), 1, patchDir.string());
        EXPECT_TRUE(Contains(Lines(), message)) << message;
        // Every refusal happens before the device is opened, so the Open journal stays empty.
        EXPECT_TRUE(flash.Journal(FlashOp::Open).empty()) << "the device was touched";
        EXPECT_TRUE(flash.Image() == originalImage);
    }
    gGroupUpdate = 0;
}

TEST_F(MSysPatch, PartitionThatGaveAwayEveryUnitGetsNothingCopied)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // rd.gz and Reserved1 are filled by their images and RedBoot's data fills it: zImage's 64
    // missing units can only come from Reserved2, which holds no data and gives all of them.
    const auto zImage = AddImage("zImage", 224 * kUnit, 111);
    const auto rdBin = AddImage("rd.bin", 640 * kUnit, 112);
    const auto reserved1 = AddImage("Reserved1", 85 * kUnit, 113);
    Prepare();
    int repartitioned = 0;
    ASSERT_EQ(0, UPDTMSysDoPatch(fis.data(), 8, &repartitioned));
    EXPECT_EQ(1, repartitioned);
    // Reserved2's adjustment is -64, leaving its window 0 bytes long.
    EXPECT_EQ(-64, grgMtdPatchInfo[7].nadjust);
    EXPECT_EQ(0u, flash.WindowOf(7).size);
    ExpectStartsWith(1, zImage, zImage.size(), "zImage");
    ExpectStartsWith(2, rdBin, rdBin.size(), "rd.bin");
    ExpectStartsWith(6, reserved1, reserved1.size(), "Reserved1");
    // A row with no room left is still reported as finished, though nothing was written to it.
    EXPECT_TRUE(Contains(Lines(), "UPDTMSysDoPatch: [Reserved2] has no room left, nothing to write"));
    EXPECT_TRUE(Contains(Lines(), "UPDTMSysDoPatch: Finish updating [Reserved2]"));

    ASSERT_EQ(0, UPDTMSysRollBack(fis.data(), 8, repartitioned));
    ExpectOriginalFlash();
}

}  // namespace
