// An update interrupted while the flash was torn is rolled back to the end by the next run, before
// that run reads the directory: every partition that does not read back as its backup is put back,
// then the directory's partition whole, then the marker and its record go. The run finds it
// through the record whatever its patch directory; a backup that is gone is said and forgotten, one
// that is not the run's own is never restored from.
#include "mtd_patch_fixture.h"
#include "vxtesting/emulation.h"

#include <sys/stat.h>

namespace {

using vxt::FlashFault;
using vxt::FlashOp;

constexpr uint32_t kBase = 0xF8000000;
const std::filesystem::path kRecord = std::filesystem::path(UPDT_MTD_RECORD_DIR) / UPDT_MTD_RECORD_NAME;

class FinishRollBack : public mtdtest::MtdPatchTest {
public:
    // The first run: zImage grown into rd.gz (rd.gz moves up), cut off by a power cut after the
    // nth operation of the given kind, so that the flash is torn and the backup marked.
    void InterruptedRun(FlashOp op, int nth)
    {
        StartOver();
        AddImage("zImage", 0x210000 - 77, 7);
        AddImage("rd.bin", 0x100000, 8);
        fis = ReadFis();
        ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);
        ASSERT_EQ(UPDTBackupOldPartition(fis.data(), static_cast<int>(fis.size())), 0);
        flash.AddFault(FlashFault::PowerCutAfter(op, nth));
        UPDTDoPatch(fis.data(), static_cast<int>(fis.size()));
        ASSERT_TRUE(flash.PoweredOff());
        flash.ClearFaults();
        flash.Reboot();
        ASSERT_FALSE(flash.Image() == originalImage) << "the cut left nothing torn";
        ASSERT_TRUE(std::filesystem::exists(Dir() / UPDT_MTD_BACKUP_MARKER));
        ASSERT_TRUE(std::filesystem::exists(kRecord));
    }

    std::filesystem::path Dir() const { return patchDir / UPDT_MTD_BACKUP_DIR; }

    std::vector<FIS_DIR_ENTRY> fis;
};

// Where the power went, and what the next run finds then.
TEST_F(FinishRollBack, TornFlashIsPutBackWhole)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    struct Row {
        const char *name;
        FlashOp op;
        int nth;
        bool directoryLost;
    } const rows[] = {
        {"cut inside zImage's erase", FlashOp::Erase, 2, false},
        {"cut inside zImage's write", FlashOp::Write, 5, false},
        {"cut after zImage's entry (it claims rd.gz's first block)", FlashOp::FisEntry, 1, false},
        {"cut inside rd.gz's write, zImage's entry moved", FlashOp::Write, 140, false},
        {"cut between the erase and the program of an entry", FlashOp::FisErase, 2, true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        InterruptedRun(r.op, r.nth);
        EXPECT_EQ(flash.Directory().empty(), r.directoryLost);
        mark = vxt::SandboxSyslogLines().size();
        EXPECT_EQ(UPDTFinishRollBack(), 0);
        EXPECT_TRUE(flash.Image() == originalImage) << "the flash is not as before the interrupted run";
        for (int d = 0; d < 6; ++d) {
            EXPECT_EQ(flash.WindowOf(d).address, kBase + flash.Layout().partitions[d].offset) << "mtd" << d;
        }
        EXPECT_FALSE(std::filesystem::exists(Dir() / UPDT_MTD_BACKUP_MARKER));
        EXPECT_FALSE(std::filesystem::exists(kRecord));
        const auto lines = mtdtest::LinesSince(mark);
        EXPECT_TRUE(mtdtest::Contains(lines, "UPDTFinishRollBack("));
        EXPECT_TRUE(mtdtest::Contains(lines, "): the interrupted rollback from [" + Dir().string() +
                                                 "] is finished: the flash holds the set backed up there"));
        EXPECT_TRUE(mtdtest::Contains(lines, "(UPDTFinishRollBack) [/dev/mtd0] reads back as its backup"))
            << "a partition never touched is left alone";
        // Nothing left to finish: a second call changes nothing.
        flash.ClearJournal();
        EXPECT_EQ(UPDTFinishRollBack(), 0);
        EXPECT_TRUE(flash.Journal().empty());
    }
}

// A restore that cannot be made (every placement of rd.gz refused): nothing is finished, the
// backup, its marker and its record stay, for a later run that completes it.
TEST_F(FinishRollBack, RestoreThatCannotBeMadeKeepsEverything)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    InterruptedRun(FlashOp::FisEntry, 1);
    for (int nth = 1; nth <= 3; ++nth) {
        flash.AddFault(FlashFault::Fail(FlashOp::Place, nth, EIO, 2));
    }
    EXPECT_EQ(UPDTFinishRollBack(), -1);
    EXPECT_TRUE(mtdtest::Contains(mtdtest::LinesSince(mark), "(UPDTFinishRollBack) Try to restore [/dev/mtd2] 3 counts failed ..."));
    EXPECT_TRUE(std::filesystem::exists(Dir() / UPDT_MTD_BACKUP_MARKER));
    EXPECT_TRUE(std::filesystem::exists(kRecord));
    flash.ClearFaults();
    EXPECT_EQ(UPDTFinishRollBack(), 0);
    EXPECT_TRUE(flash.Image() == originalImage);
}

// The record leads a run from another patch directory to the interrupted one's backup; a record
// whose backup is gone (its volume removed) is said and dropped; one that is not the record this
// updater writes is left alone and read as none, beside a run's own marker that still counts.
TEST_F(FinishRollBack, RecordNamesTheBackupWhateverThePatchDirectory)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    char templ[] = "/tmp/other.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::filesystem::path other = templ;
    struct Row {
        const char *name;
        std::function<void()> change;
        int result;
        bool restored;
        const char *line;
    } const rows[] = {
        {"run from another patch directory", [] {}, 0, true, "finishing its rollback from ["},
        {"its backup gone with its volume", [&] { std::filesystem::remove_all(Dir()); }, 0, false,
         "] of an interrupted update is gone (its volume removed?): its record is dropped, the flash is taken as it stands"},
        {"record made a link", [&] {
             std::filesystem::rename(kRecord, kRecord.parent_path() / "real");
             std::filesystem::create_symlink(kRecord.parent_path() / "real", kRecord);
         }, 0, false, "is not a record this updater wrote"},
        {"record with a second name", [&] { std::filesystem::create_hard_link(kRecord, kRecord.parent_path() / "second"); }, 0, false,
         "is not a record this updater wrote"},
        {"record another user's", [&] { ASSERT_EQ(chown(kRecord.c_str(), 1000, 1000), 0); }, 0, false,
         "is not a record this updater wrote"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        InterruptedRun(FlashOp::FisEntry, 1);
        std::filesystem::remove(kRecord.parent_path() / "second");
        std::filesystem::remove(kRecord.parent_path() / "real");
        r.change();
        const auto torn = flash.Image();
        std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", other.c_str());
        mark = vxt::SandboxSyslogLines().size();
        EXPECT_EQ(UPDTFinishRollBack(), r.result);
        std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", patchDir.c_str());
        EXPECT_TRUE(mtdtest::Contains(mtdtest::LinesSince(mark), r.line)) << r.line;
        EXPECT_TRUE(r.restored ? flash.Image() == originalImage : flash.Image() == torn);
        const bool gone = !std::filesystem::exists(Dir());
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(kRecord)), !r.restored && !gone);
        if (!r.restored && !gone) {
            // The run's own patch directory still finds its marker.
            std::filesystem::remove(kRecord);
            EXPECT_EQ(UPDTFinishRollBack(), 0);
            EXPECT_TRUE(flash.Image() == originalImage);
        }
    }
    std::filesystem::remove_all(other);
}

// Only a backup that is the run's own is restored from: a directory of root's that nobody else
// may write, reached without a link, holding root's regular files of the partitions' sizes.
// Anything else is logged and nothing is written over the torn flash; the backup stays.
TEST_F(FinishRollBack, BackupThatIsNotTheRunsOwnIsNeverRestoredFrom)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const auto zImage = [&] { return Dir() / "mtd_zImage"; };
    struct Row {
        const char *name;
        std::function<void()> change;
        bool restored;
        const char *line;
    } const rows[] = {
        {"root's, mode 0700", [&] { std::filesystem::permissions(Dir(), std::filesystem::perms::owner_all); }, true, nullptr},
        {"root's, mode 0755", [&] { ASSERT_EQ(chmod(Dir().c_str(), 0755), 0); }, true, nullptr},
        {"writable by the group", [&] { ASSERT_EQ(chmod(Dir().c_str(), 0775), 0); }, false, "] is not the run's own (uid 0, mode 0775), not used"},
        {"another user's", [&] { ASSERT_EQ(chown(Dir().c_str(), 1000, 1000), 0); }, false, "is not the run's own (uid 1000"},
        {"a link to a good copy", [&] {
             std::filesystem::rename(Dir(), patchDir / "copy");
             std::filesystem::create_directory_symlink(patchDir / "copy", Dir());
         }, false, "b@ckup] is not a directory reached without a link"},
        {"zImage's backup another user's", [&] { ASSERT_EQ(chown(zImage().c_str(), 1000, 1000), 0); }, false,
         "backup [mtd_zImage] is not a file of root's (uid 1000"},
        {"zImage's backup a link", [&] {
             std::filesystem::rename(zImage(), patchDir / "zImage.copy");
             std::filesystem::create_symlink(patchDir / "zImage.copy", zImage());
         }, false, "no backup [mtd_zImage]"},
        {"zImage's backup a FIFO", [&] {
             std::filesystem::remove(zImage());
             ASSERT_EQ(mkfifo(zImage().c_str(), 0600), 0);
         }, false, "is not a file of root's"},
        {"zImage's backup short", [&] { std::filesystem::resize_file(zImage(), 0x10000); }, false,
         "backup [mtd_zImage] holds 65536 bytes, the partition has"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        std::filesystem::remove_all(patchDir / "copy");
        InterruptedRun(FlashOp::FisEntry, 1);
        r.change();
        const auto torn = flash.Image();
        mark = vxt::SandboxSyslogLines().size();
        flash.ClearJournal();
        EXPECT_EQ(UPDTFinishRollBack(), r.restored ? 0 : -1);
        if (r.restored) {
            EXPECT_TRUE(flash.Image() == originalImage);
            continue;
        }
        EXPECT_TRUE(mtdtest::Contains(mtdtest::LinesSince(mark), r.line)) << r.line;
        EXPECT_TRUE(flash.Image() == torn) << "the torn flash was written from a backup not the run's own";
        EXPECT_TRUE(std::filesystem::exists(kRecord));
        EXPECT_TRUE(std::filesystem::exists(Dir() / UPDT_MTD_BACKUP_MARKER));
        std::filesystem::remove_all(Dir());
    }
}

}  // namespace
