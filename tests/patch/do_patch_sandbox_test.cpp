// Writing the patch's images into the emulated flash: resizing, erase, write, comparison,
// FIS entries, attempts and the weighted progress.
#include "mtd_patch_fixture.h"
#include "vxtesting/emulation.h"

namespace {

using mtdtest::Contains;
using mtdtest::LinesSince;
using vxt::FlashFault;
using vxt::FlashOp;

// Flash origin: every directory entry's flashBase is this plus its partition offset, so zImage at
// offset 0x40000 sits at 0xF8040000.
constexpr uint32_t kBase = 0xF8000000;

// Inherits the fixture's constructors so derived fixtures can pass their own flash layout.
class DoPatch : public mtdtest::MtdPatchTest {
protected:
    using MtdPatchTest::MtdPatchTest;

    // Reads the FIS directory into the member fis, sets up the patch rows from it and then runs
    // the patch over the same array, so the array outlives both calls.
    int InitAndPatch()
    {
        fis = ReadFis();
        EXPECT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);
        return UPDTDoPatch(fis.data(), static_cast<int>(fis.size()));
    }

    // The original bytes of a partition's window as the flash held them before the test.
    std::vector<uint8_t> OriginalBytes(int device)
    {
        // Slices originalImage by the partition's layout offset and size, [offset, offset + size).
        const auto &p = flash.Layout().partitions[device];
        return {originalImage.begin() + p.offset, originalImage.begin() + p.offset + p.size};
    }

    std::vector<FIS_DIR_ENTRY> fis;
};

TEST_F(DoPatch, WritesImagesAndTheirEntries)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // 0x150000 + 123 bytes fits in zImage's 0x200000 partition, so no resizing is expected.
    const auto zImage = AddImage("zImage", 0x150000 + 123, 11);
    const auto rd = AddImage("rd.bin", 0x100000, 12);
    ASSERT_EQ(InitAndPatch(), 0);

    ExpectPartitionHolds(1, zImage);
    ExpectPartitionHolds(2, rd);
    // mtd0, mtd3 and mtd4 get no image and must stay byte for byte as they were.
    for (int d : {0, 3, 4}) {
        EXPECT_EQ(flash.PartitionBytes(d), OriginalBytes(d)) << "mtd" << d;
    }
    auto entry = Entry("zImage");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->flashBase, kBase + 0x40000);
    // The partition keeps its 0x200000 size; only the data length follows the image.
    EXPECT_EQ(entry->size, 0x200000u);
    EXPECT_EQ(entry->dataLength, zImage.size());
    // The rd.bin image is written under the directory entry named rd.gz.
    EXPECT_EQ(Entry("rd.gz")->dataLength, rd.size());
    EXPECT_EQ(Entry("RedBoot")->raw, originalDirectory[0].raw);

    const auto lines = LinesSince(mark);
    EXPECT_TRUE(Contains(lines, "UPDTDoPatch: skip updating [RedBoot]"));
    EXPECT_TRUE(Contains(lines, "(UPDTDoPatch) Try to Erase MTD Partition(/dev/mtd1), [0/3]..."));
    EXPECT_TRUE(Contains(lines, "(UPDTDoPatch) Try to Write MTD Partition(/dev/mtd2), [0/3]..."));
    EXPECT_TRUE(Contains(lines, "(UPDTDoPatch) Try to Verify MTD Partition(/dev/mtd2), [0/3]..."));
    EXPECT_TRUE(Contains(lines, "UPDTDoPatch: Finish updating [zImage]"));
    EXPECT_TRUE(Contains(lines, "UPDTDoPatch: Finish updating [rd.gz]"));
    EXPECT_FALSE(Contains(lines, "NEED RESIZE THE PARTITION"));
    // 2 MB in four 512 KB requests; 1.5625 MB in three and one block.
    std::vector<std::pair<uint64_t, uint64_t>> erased;
    // Only device 2's erase requests are kept. They cover its whole 0x190000 partition: three
    // 0x80000 requests reach 0x180000, and one 0x10000 block finishes it.
    for (const auto &e : flash.Journal(FlashOp::Erase)) {
        if (e.device == 2)
            erased.emplace_back(e.offset, e.length);
    }
    EXPECT_EQ(erased, (std::vector<std::pair<uint64_t, uint64_t>>{
                          {0, 0x80000}, {0x80000, 0x80000}, {0x100000, 0x80000}, {0x180000, 0x10000}}));
}

TEST_F(DoPatch, ImageLargerThanItsPartitionTakesBlocksFromTheNextOne)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // 35 * 0x10000 - 7 bytes rounds up to 35 blocks, 0x230000, which is 0x30000 over zImage's
    // 0x200000.
    const auto zImage = AddImage("zImage", 35 * 0x10000 - 7, 21);   // 3 blocks over
    const auto rd = AddImage("rd.bin", 0x100000, 22);
    ASSERT_EQ(InitAndPatch(), 0);

    EXPECT_TRUE(Contains(LinesSince(mark), "): NEED RESIZE THE PARTITION"));
    EXPECT_EQ(flash.WindowOf(1).address, kBase + 0x40000);
    // zImage grows to 0x230000, so rd.gz's start moves from 0x240000 to 0x270000, and its size
    // shrinks from 0x190000 to 0x160000, keeping its end at 0x3D0000.
    EXPECT_EQ(flash.WindowOf(1).size, 0x230000u);
    EXPECT_EQ(flash.WindowOf(2).address, kBase + 0x270000);
    EXPECT_EQ(flash.WindowOf(2).size, 0x160000u);
    ExpectPartitionHolds(1, zImage);
    ExpectPartitionHolds(2, rd);
    EXPECT_EQ(Entry("zImage")->size, 0x230000u);
    EXPECT_EQ(Entry("rd.gz")->flashBase, kBase + 0x270000);
    EXPECT_EQ(Entry("rd.gz")->size, 0x160000u);
    // Only the boundary between mtd1 and mtd2 moves, so mtd0 and mtd3 keep their bytes.
    EXPECT_EQ(flash.PartitionBytes(0), OriginalBytes(0));
    EXPECT_EQ(flash.PartitionBytes(3), OriginalBytes(3));

    // What the boot loader finds after a restart is what was written.
    flash.Reboot();
    // After the reboot the partitions are found again through the rewritten directory, and they
    // still hold the images.
    ExpectPartitionHolds(1, zImage);
    ExpectPartitionHolds(2, rd);
}

TEST_F(DoPatch, RowsThatCannotBeWrittenAreRefusedBeforeTheFlashIsTouched)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // Each case sets up a patch directory that must make the patch return -1 with no erase, no
    // write and an unchanged flash image.
    struct Case {
        const char *name;
        std::function<void(DoPatch &)> setup;
        const char *line = nullptr;   // logged, after the patch directory
    } const cases[] = {
        {"a partition moved by the resizing without an image in the patch",
         [](DoPatch &t) { t.AddImage("zImage", 35 * 0x10000, 31); }},
        {"an empty image", [](DoPatch &t) { t.AddImage("rd.bin", 0, 32); }},
        {"a fixed partition whose image does not fit",
         [](DoPatch &t) {
             // zImage fits here, so the refusal can only come from vendor's image.
             t.AddImage("zImage", 0x100000, 33);
             t.AddImage("vendor", 0x20000, 34);
         }},
        {"the boot-loader image is a directory",
         [](DoPatch &t) { std::filesystem::create_directory(t.patchDir / "RedBoot.msys"); },
         "/RedBoot.msys] of [RedBoot] is not a regular file"},
    };
    // Each case gets a fresh patch directory as the working directory. The row table is reset from
    // grgMtdPatchInfoDefault so rows of the previous case do not carry over.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(patchDir);
        std::filesystem::create_directories(patchDir);
        ASSERT_EQ(chdir(patchDir.c_str()), 0);
        std::memcpy(grgMtdPatchInfo, grgMtdPatchInfoDefault, sizeof grgMtdPatchInfoDefault);
        c.setup(*this);
        // The journal is cleared after setup, so only the patch run's flash operations are
        // checked.
        flash.ClearJournal();
        // Log lines before this count belong to earlier cases and are skipped.
        const size_t before = vxt::SandboxSyslogLines().size();
        EXPECT_EQ(InitAndPatch(), -1);
        if (c.line != nullptr) {
            EXPECT_TRUE(Contains(LinesSince(before), patchDir.string() + c.line)) << c.line;
            // Guards against the generic missing-image message being logged instead of the case's
            // own reason.
            EXPECT_FALSE(Contains(LinesSince(before), "is not in the patch (")) << "a reason that is not the real one";
        }
        EXPECT_TRUE(flash.Journal(FlashOp::Erase).empty());
        EXPECT_TRUE(flash.Journal(FlashOp::Write).empty());
        EXPECT_EQ(flash.Image(), originalImage);
    }
}

TEST_F(DoPatch, AttemptsAfterAFailure)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // Start of zImage's window; the stuck bit below is placed relative to it.
    const uint32_t zStart = kBase + 0x40000;
    struct Case {
        const char *name;
        std::function<void(vxt::FlashEmulator &, const std::vector<uint8_t> &)> fault;
        int result;
        std::vector<std::string> lines;
    } const cases[] = {
        {"a failed erase request is logged; the comparison decides",
         [](vxt::FlashEmulator &f, const auto &) { f.AddFault(FlashFault::Fail(FlashOp::Erase, 1, EIO, 1)); }, 0,
         {"UPDTDoPatch: VEXAMTDErasePartitionRange() 0 - 524288 fail", "Try to Erase MTD Partition(/dev/mtd1), [1/3]"}},
        {"a short write",
         [](vxt::FlashEmulator &f, const auto &) { f.AddFault(FlashFault::ShortWrite(3, 100, 1)); }, 0,
         {"(UPDTCopyFile) write file [/dev/mtd1] error", "Try to Write MTD Partition(/dev/mtd1), [1/3]"}},
        {"an unlock refused",
         [](vxt::FlashEmulator &f, const auto &) { f.AddFault(FlashFault::Fail(FlashOp::Unlock, 1, EPERM, 1)); }, 0,
         {"UPDTDoPatch: unlock [/dev/mtd1] fail", "Try to Erase MTD Partition(/dev/mtd1), [1/3]"}},
        {"the directory entry refused once: asked again",
         [](vxt::FlashEmulator &f, const auto &) { f.AddFault(FlashFault::Fail(FlashOp::FisErase, 1, EIO)); }, 0,
         {"UPDTDoPatch: VEXAMTDModifyFISEntry() fail"}},
        {"the directory entry refused three times",
         [](vxt::FlashEmulator &f, const auto &) {
             // All three attempts at the entry request are refused, so the update gives up with
             // -1.
             for (int nth : {1, 2, 3})
                 f.AddFault(FlashFault::Fail(FlashOp::FisErase, nth, EIO));
         },
         -1, {"UPDTDoPatch: VEXAMTDModifyFISEntry() fail"}},
        {"the directory's program fails after its erase: written back whole from the run's copy",
         [](vxt::FlashEmulator &f, const auto &) { f.AddFault(FlashFault::Fail(FlashOp::FisEntry, 1, EIO)); }, 0,
         {"UPDTDoPatch: VEXAMTDModifyFISEntry() fail", "lost, rewriting it whole with [zImage], [1/3]"}},
        {"the placement refused",
         [](vxt::FlashEmulator &f, const auto &) { f.AddFault(FlashFault::Fail(FlashOp::Place, 1, EINVAL)); }, -1,
         {"UPDTDoPatch: VEXAMTDModifyPartitionSize() fail"}},
        // Last: a stuck bit stays stuck.
        {"a stuck bit fails every comparison",
         [&](vxt::FlashEmulator &f, const auto &image) {
             // The stuck value is taken from the image's own bit 0 at offset 0x1234, so that the
             // bit never matches what is written; every verify then fails.
             f.StickBit(zStart + 0x1234, 0, (image[0x1234] & 1) == 0);
         },
         -1,
         {"(UPDTVerifyFile) compare file [", "Try to Verify MTD Partition(/dev/mtd1), [2/3]",
          "(UPDTDoPatch) Try to Update [/dev/mtd1] 3 counts failed ..."}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Flash and patch directory start over for each case. The progress globals are zeroed by
        // hand because they accumulate across runs.
        StartOver();
        gProgressDone = gEraseProgressBase = 0;
        const auto zImage = AddImage("zImage", 0x180000, 41);
        c.fault(flash, zImage);
        const size_t before = vxt::SandboxSyslogLines().size();
        EXPECT_EQ(InitAndPatch(), c.result);
        const auto lines = LinesSince(before);
        for (const auto &l : c.lines) {
            EXPECT_TRUE(Contains(lines, l)) << l;
        }
        // Every other record as it was: the directory is whole whatever failed.
        const auto directory = flash.Directory();
        // The directory keeps its record count. Only record 1, zImage's, may change.
        ASSERT_EQ(directory.size(), originalDirectory.size());
        for (size_t i = 0; i < directory.size(); ++i) {
            if (i != 1) {
                EXPECT_EQ(directory[i].raw, originalDirectory[i].raw) << directory[i].name;
            }
        }
        // A verified image updates its entry's data length; after a failure the entry keeps the
        // old length.
        if (c.result == 0) {
            ExpectPartitionHolds(1, zImage);
            EXPECT_EQ(Entry("zImage")->dataLength, zImage.size());
        } else {
            EXPECT_EQ(Entry("zImage")->dataLength, originalDirectory[1].dataLength) << "entry of an unverified image";
        }
    }
}

// A 1 MB zImage partition with 64 KB erase blocks.
vxt::FlashLayout SmallKernel()
{
    // Shrinks zImage to 0x100000 (0x40000 to 0x140000). rd.gz then starts at 0x140000 with
    // 0x290000, so it still ends at 0x3D0000.
    vxt::FlashLayout l = vxt::FlashLayout::Appliance();
    l.partitions[1].size = 0x100000;
    l.partitions[1].dataLength = 0xC0000;
    l.partitions[2].offset = 0x140000;
    l.partitions[2].size = 0x290000;
    return l;
}

class DoPatchProgress : public DoPatch {
protected:
    DoPatchProgress() : DoPatch(SmallKernel()) {}
};

TEST_F(DoPatchProgress, WeightsEraseFiveWriteAndCompareOne)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // A 0x100000 image fills the shrunk partition exactly, so each pass covers 1 MB.
    const auto zImage = AddImage("zImage", 0x100000, 51);
    ASSERT_EQ(InitAndPatch(), 0);
    ExpectPartitionHolds(1, zImage);
    EXPECT_EQ(gProgressTotal, 8074035u);   // 1048576 * 7.7, truncated
    // Erase counts five times its 1 MB, and write and compare one each, giving 7 MB done.
    EXPECT_EQ(gEraseProgressBase, 5u * 0x100000);
    EXPECT_EQ(gProgressDone, 7u * 0x100000);
    // The last compared chunk: 60 + 7 MB * 40 / total.
    EXPECT_TRUE(Progress().starts_with("P:96:")) << Progress();

    // A second attempt starts again from the erase work already done, past 100: written as 100.
    std::memcpy(grgMtdPatchInfo, grgMtdPatchInfoDefault, sizeof grgMtdPatchInfoDefault);
    gProgressDone = gEraseProgressBase = 0;
    // One failed read makes the first attempt's comparison fail, so the update is tried again.
    flash.AddFault(FlashFault::Fail(FlashOp::Read, 1, EIO, 1));
    ASSERT_EQ(InitAndPatch(), 0);
    // The erase base holds both attempts' erase work, 2 * 5 * 0x100000.
    EXPECT_EQ(gEraseProgressBase, 10u * 0x100000);
    EXPECT_TRUE(Progress().starts_with("P:100:")) << Progress();
}

vxt::FlashLayout LargeBlocks()
{
    // Six consecutive 0x100000 partitions from kBase with 1 MB erase blocks, above the 512 KB the
    // patch erases per request.
    vxt::FlashLayout l;
    l.origin = kBase;
    l.eraseSize = 0x100000;
    const char *names[] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};
    for (uint32_t i = 0; i < 6; ++i) {
        l.partitions.push_back({names[i], i * 0x100000, 0x100000, 0x1000});
    }
    return l;
}

class DoPatchLargeBlocks : public DoPatch {
protected:
    DoPatchLargeBlocks() : DoPatch(LargeBlocks()) {}
};

TEST_F(DoPatchLargeBlocks, EraseBlockAbove512KFailsAtOnce)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // The 0x1000 image fits, so the failure can only come from the erase size.
    AddImage("zImage", 0x1000, 61);
    EXPECT_EQ(InitAndPatch(), -1);
    const auto lines = LinesSince(mark);
    EXPECT_TRUE(Contains(lines, "ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!"));
    // The failure is immediate: zero counts, a single erase attempt logged, and no erase request
    // reaching the flash.
    EXPECT_TRUE(Contains(lines, "Try to Update [/dev/mtd1] 0 counts failed ..."));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.find("Try to Erase MTD Partition(/dev/mtd1)") != std::string::npos; }), 1);
    EXPECT_TRUE(flash.Journal(FlashOp::Erase).empty());
}

TEST_F(DoPatch, ParameterChecks)
{
    auto f = ReadFis();
    // A null array and a zero count are both rejected.
    EXPECT_EQ(UPDTDoPatch(nullptr, 6), -1);
    EXPECT_EQ(UPDTDoPatch(f.data(), 0), -1);
    EXPECT_TRUE(Contains(LinesSince(mark), "UPDTDoPatch(") );
    // With no rows counted there is nothing to write, so the patch succeeds.
    gMtdPatchCount = 0;
    EXPECT_EQ(UPDTDoPatch(f.data(), 6), 0);
    EXPECT_EQ(UPDTCopyFile("/dev/null", "/dev/mtd1", 0, 16384), -1);
    EXPECT_EQ(UPDTVerifyFile("/dev/null", "/dev/mtd1", 10, 0), -1);
}

// The directory's own partition takes the patch's directory image; its entry request is then
// refused once with nothing changed. The request is asked again, and the image stays: the old
// directory never comes back over it while the write reports success.
TEST_F(DoPatch, RefusedEntryRequestAfterTheDirectoryImageKeepsTheImage)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // Flash address of the directory partition, mtd5: origin plus its layout offset.
    const uint32_t directoryAt = flash.Layout().origin + flash.Layout().partitions[5].offset;
    auto image = flash.Read(directoryAt, 0x10000);
    // Byte 33 of the fourth 256-byte record is the second byte of the little-endian data length at
    // offset 32. Flipping 0x40 there changes the length by 0x4000, as checked below.
    image[3 * 256 + 33] ^= 0x40;   // vendor's data length
    std::ofstream(patchDir / "FIS Directory", std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    fis = ReadFis();
    ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);
    // The changed directory image must be taken as needing an update, or the refusal below would
    // not be exercised.
    ASSERT_EQ(Row("FIS Directory").fneedupdate, 1);
    flash.AddFault(FlashFault::Fail(FlashOp::FisErase, 1, EINVAL));
    EXPECT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), 0);
    const auto vendor = Entry("vendor");
    ASSERT_TRUE(vendor.has_value());
    // The flipped length proves the patch's directory image is what stays on flash.
    EXPECT_EQ(vendor->dataLength, originalDirectory[3].dataLength ^ 0x4000) << "the old directory came back";
    EXPECT_FALSE(Contains(LinesSince(mark), "lost, rewriting it whole"));
    // Two FisErase requests: the refused one and the one that repeats it.
    EXPECT_EQ(flash.Journal(FlashOp::FisErase).size(), 2u) << "the refused request is asked again";
}

}  // namespace

