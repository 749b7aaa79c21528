// An update interrupted while the flash was torn is rolled back to the end by the next run, before
// that run reads the directory: every partition that does not read back as its backup is put back,
// then the directory's partition whole, then the marker and its record go. The run finds it
// through the record whatever its patch directory; a backup that is gone is said and forgotten, one
// that is not the run's own is never restored from.
#include "mtd_patch_fixture.h"
#include "vxtesting/emulation.h"

#include <map>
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
// whose backup is gone (its volume removed) is said and kept while the flash is torn and the run
// rewrites none of it; one that is not the record this updater writes is left alone and nothing
// is written while it stands (it may name the only good copy); once root has removed it, the run's
// own marker still counts.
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
        {"its backup gone with its volume", [&] { std::filesystem::remove_all(Dir()); }, -1, false,
         "] of an interrupted update is gone (its volume removed or not mounted?) and [zImage, rd.gz] differ from the set "
         "it held: nothing is written and its record is kept"},
        {"record made a link", [&] {
             std::filesystem::rename(kRecord, kRecord.parent_path() / "real");
             std::filesystem::create_symlink(kRecord.parent_path() / "real", kRecord);
         }, -1, false, "is not a record this updater wrote"},
        {"record with a second name", [&] { std::filesystem::create_hard_link(kRecord, kRecord.parent_path() / "second"); }, -1, false,
         "is not a record this updater wrote"},
        {"record another user's", [&] { ASSERT_EQ(chown(kRecord.c_str(), 1000, 1000), 0); }, -1, false,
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
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(kRecord)), !r.restored);
        if (!r.restored && !gone) {
            // The run's own patch directory still finds its marker.
            std::filesystem::remove(kRecord);
            EXPECT_EQ(UPDTFinishRollBack(), 0);
            EXPECT_TRUE(flash.Image() == originalImage);
        }
    }
    std::filesystem::remove_all(other);
}

// The backup is gone (its volume removed, or not mounted yet): the flash is judged by the record.
// A flash that holds the set it recorded drops it (its directory written back from the record when
// only that was lost). A torn one lets the run go on only when its patch rewrites each partition
// that differs: then the directory is written back from the record, the run takes no backup, and
// its verified write drops the record; its failed write has nothing to roll back to and keeps it.
// Otherwise the run writes nothing and the record stays.
TEST_F(FinishRollBack, BackupGoneFlashIsJudgedByTheRecord)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    char templ[] = "/tmp/later.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::filesystem::path later = templ;
    const uint32_t directoryAt = flash.Layout().origin + flash.Layout().partitions[5].offset;
    const std::string gone = "the backup [" + Dir().string() + "] of an interrupted update is gone";
    enum class Then { Refused, Dropped, Rewritten, WriteFails };
    struct Row {
        const char *name;
        FlashOp op;   // the interrupted run's cut
        int nth;
        std::function<void()> change;   // after the backup is gone
        std::vector<std::string> images;   // the later release's
        Then then;
        std::string line;
    } const rows[] = {
        {"zImage and rd.gz torn, a release of zImage alone", FlashOp::FisEntry, 1, [] {}, {"zImage"}, Then::Refused,
         gone + " (its volume removed or not mounted?) and [zImage, rd.gz] differ from the set it held: nothing is "
                "written and its record is kept, for the backup to come back or a release that rewrites each of them"},
        {"directory lost in an entry's rewrite, a release of zImage alone", FlashOp::FisErase, 2, [] {}, {"zImage"},
         Then::Refused, gone + " (its volume removed or not mounted?) and [zImage, rd.gz] differ"},
        {"zImage and rd.gz torn, a release of both that writes no flash", FlashOp::FisEntry, 1, [] {},
         {"zImage", "rd.bin", "noflashupdate"}, Then::Refused, gone + " (its volume removed or not mounted?) and [zImage, rd.gz] differ"},
        {"flash put back whole by other means", FlashOp::FisEntry, 1,
         [&] {
             flash.Program(flash.Layout().origin, originalImage);
             flash.Reboot();
         },
         {}, Then::Dropped, gone + ", and the flash holds the set it held: its record is dropped"},
        {"partitions as recorded, the directory lost", FlashOp::FisEntry, 1,
         [&] {
             flash.Program(flash.Layout().origin, originalImage);
             flash.Program(directoryAt, std::vector<uint8_t>(0x10000, 0xFF));
             flash.Reboot();
         },
         {}, Then::Dropped, "): FIS directory in [/dev/mtd5] written whole from [the record of the backup] and read back, [1/3]: done"},
        {"zImage and rd.gz torn, a release of both", FlashOp::FisEntry, 1, [] {}, {"zImage", "rd.bin"}, Then::Rewritten,
         gone + " and [zImage, rd.gz] differ from the set it held: this run rewrites each of them, takes no backup of "
                "a flash that holds no complete set, and keeps the record until its write is verified"},
        {"directory lost in an entry's rewrite, a release of both", FlashOp::FisErase, 2, [] {}, {"zImage", "rd.bin"},
         Then::Rewritten, "): FIS directory in [/dev/mtd5] written whole from [the record of the backup]"},
        {"zImage and rd.gz torn, a release of both whose write fails", FlashOp::FisEntry, 1, [] {}, {"zImage", "rd.bin"},
         Then::WriteFails, gone + " and [zImage, rd.gz] differ from the set it held: this run rewrites each of them"},
        {"record of an earlier build, a release of zImage and rd.gz", FlashOp::FisEntry, 1,
         [&] { std::ofstream(kRecord, std::ios::trunc) << "updater flash backup 1\n" << Dir().string() << "\n"; },
         {"zImage", "rd.bin"}, Then::Refused,
         "): the record of the backup [" + Dir().string() + "] holds nothing to judge the flash by: every partition is "
         "taken as differing from the set backed up there"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        InterruptedRun(r.op, r.nth);
        std::filesystem::remove_all(Dir());
        r.change();
        const auto before = flash.Image();
        std::map<std::string, std::vector<uint8_t>> images;
        for (const std::string &name : r.images) {
            images[name] = vxt::FlashEmulator::RandomBytes(name == "zImage" ? 0x180000 + 3 : name == "rd.bin" ? 0x100000 - 5 : 0, 40);
            std::ofstream(later / name, std::ios::binary)
                .write(reinterpret_cast<const char *>(images[name].data()), static_cast<std::streamsize>(images[name].size()));
        }
        std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", later.c_str());
        ASSERT_EQ(chdir(later.c_str()), 0);
        flash.ClearJournal();
        mark = vxt::SandboxSyslogLines().size();

        const int finished = UPDTFinishRollBack();
        EXPECT_EQ(finished, r.then == Then::Refused ? -1 : 0);
        EXPECT_TRUE(mtdtest::Contains(mtdtest::LinesSince(mark), r.line)) << r.line;
        EXPECT_EQ(std::filesystem::exists(kRecord), r.then != Then::Dropped);
        if (r.then == Then::Refused) {
            EXPECT_TRUE(flash.Image() == before) << "the torn flash was written";
            EXPECT_TRUE(flash.Journal(FlashOp::Erase).empty());
            EXPECT_TRUE(flash.Journal(FlashOp::Write).empty());
            EXPECT_TRUE(flash.Journal(FlashOp::FisErase).empty());
        } else if (r.then == Then::Dropped) {
            EXPECT_TRUE(flash.Image() == originalImage);
        } else {
            // The run goes on: the old directory is back, the run takes no backup and writes its set.
            EXPECT_TRUE(flash.Directory().size() == originalDirectory.size());
            for (size_t i = 0; i < originalDirectory.size() && i < flash.Directory().size(); ++i) {
                EXPECT_EQ(flash.Directory()[i].raw, originalDirectory[i].raw) << "directory not written back from the record";
            }
            fis = ReadFis();
            std::memcpy(grgMtdPatchInfo, grgMtdPatchInfoDefault, sizeof grgMtdPatchInfoDefault);
            ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);
            ASSERT_EQ(UPDTBackupOldPartition(fis.data(), static_cast<int>(fis.size())), 0);
            EXPECT_FALSE(std::filesystem::exists(later / UPDT_MTD_BACKUP_DIR));
            EXPECT_TRUE(mtdtest::Contains(mtdtest::LinesSince(mark), "UPDTBackupOldPartition(") &&
                        mtdtest::Contains(mtdtest::LinesSince(mark), "): no backup taken: the flash holds no complete set"));
            if (r.then == Then::WriteFails) {
                flash.AddFault(FlashFault::Fail(FlashOp::Write, 1, EIO, 2));
                flash.AddFault(FlashFault::Fail(FlashOp::Write, 2, EIO, 2));
                flash.AddFault(FlashFault::Fail(FlashOp::Write, 3, EIO, 2));
                EXPECT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), -1);
                flash.ClearFaults();
                EXPECT_EQ(UPDTRollBack(fis.data(), static_cast<int>(fis.size())), -1);
                EXPECT_TRUE(mtdtest::Contains(mtdtest::LinesSince(mark), "): no backup of this run's own: the flash held no "
                                                                         "complete set when it began"));
                EXPECT_TRUE(std::filesystem::exists(kRecord));
            } else {
                ASSERT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), 0);
                EXPECT_FALSE(std::filesystem::exists(kRecord));
                ExpectPartitionHolds(1, images["zImage"]);
                ExpectPartitionHolds(2, images["rd.bin"]);
                for (int d : {0, 3, 4}) {
                    const auto &p = flash.Layout().partitions[d];
                    EXPECT_EQ(flash.PartitionBytes(d), std::vector<uint8_t>(originalImage.begin() + p.offset,
                                                                             originalImage.begin() + p.offset + p.size));
                }
            }
        }
        std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", patchDir.c_str());
        ASSERT_EQ(chdir(patchDir.c_str()), 0);
        for (const std::string &name : r.images) {
            std::filesystem::remove(later / name);
        }
    }
    std::filesystem::remove_all(later);
}

// A run that goes on without the backup because it rewrites every partition that differs never
// skips one of them: a boot loader that differs is written even when the comparison that would
// have kept it cannot be made, so the record goes only over a set the run has written.
TEST_F(FinishRollBack, BootLoaderThatDiffersIsWrittenEvenUnchecked)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    char templ[] = "/tmp/later.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::filesystem::path later = templ;
    InterruptedRun(FlashOp::FisEntry, 1);
    std::filesystem::remove_all(Dir());
    flash.Program(flash.Layout().origin + flash.Layout().partitions[0].offset, std::vector<uint8_t>(0x1000, 0));
    flash.Reboot();
    std::map<std::string, std::vector<uint8_t>> images = {
        {"zImage", vxt::FlashEmulator::RandomBytes(0x180000 + 3, 41)},
        {"rd.bin", vxt::FlashEmulator::RandomBytes(0x100000 - 5, 42)},
        {"RedBoot.msys", vxt::FlashEmulator::RandomBytes(flash.Layout().partitions[0].size / 2 - 9, 43)},
    };
    for (const auto &[name, bytes] : images) {
        std::ofstream(later / name, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", later.c_str());
    ASSERT_EQ(chdir(later.c_str()), 0);
    mark = vxt::SandboxSyslogLines().size();
    ASSERT_EQ(UPDTFinishRollBack(), 0);
    EXPECT_TRUE(mtdtest::Contains(mtdtest::LinesSince(mark), "and [RedBoot, zImage, rd.gz] differ from the set it held: "
                                                             "this run rewrites each of them"));

    fis = ReadFis();
    std::memcpy(grgMtdPatchInfo, grgMtdPatchInfoDefault, sizeof grgMtdPatchInfoDefault);
    for (int nth : {1, 2, 3}) {
        flash.AddFault(FlashFault::Fail(FlashOp::Read, nth, EIO, 0));
    }
    ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);
    flash.ClearFaults();
    EXPECT_EQ(grgMtdPatchInfo[0].fneedupdate, 1);
    EXPECT_TRUE(mtdtest::Contains(mtdtest::LinesSince(mark), "Writing RedBoot.msys unchecked"));
    EXPECT_FALSE(mtdtest::Contains(mtdtest::LinesSince(mark), "Skipping RedBoot.msys"));
    ASSERT_EQ(UPDTBackupOldPartition(fis.data(), static_cast<int>(fis.size())), 0);
    ASSERT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), 0);
    EXPECT_FALSE(std::filesystem::exists(kRecord));
    ExpectPartitionHolds(0, images["RedBoot.msys"]);
    ExpectPartitionHolds(1, images["zImage"]);
    ExpectPartitionHolds(2, images["rd.bin"]);

    std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", patchDir.c_str());
    ASSERT_EQ(chdir(patchDir.c_str()), 0);
    std::filesystem::remove_all(later);
}

// A record that cannot be read may name the only good copy of a torn flash: the run writes
// nothing, leaves it as it stands, and counts it as pending.
TEST_F(FinishRollBack, RecordThatCannotBeReadStopsTheRun)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    InterruptedRun(FlashOp::FisEntry, 1);
    const auto before = flash.Image();
    std::ofstream(kRecord, std::ios::trunc) << "not a record\n";
    flash.ClearJournal();
    mark = vxt::SandboxSyslogLines().size();
    EXPECT_EQ(UPDTRollBackPending(), 1);
    EXPECT_EQ(UPDTFinishRollBack(), -1);
    EXPECT_TRUE(mtdtest::Contains(mtdtest::LinesSince(mark), "the record of an interrupted update cannot be read"));
    EXPECT_TRUE(flash.Image() == before);
    EXPECT_TRUE(flash.Journal(FlashOp::Erase).empty());
    EXPECT_EQ(mtdtest::ReadFile(kRecord.string()), "not a record\n");
    EXPECT_TRUE(std::filesystem::exists(Dir() / UPDT_MTD_BACKUP_MARKER));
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
        {"zImage's backup another run's copy of its size",
         [&] {
             const auto other = vxt::FlashEmulator::RandomBytes(std::filesystem::file_size(zImage()), 41);
             std::ofstream(zImage(), std::ios::binary | std::ios::trunc)
                 .write(reinterpret_cast<const char *>(other.data()), static_cast<std::streamsize>(other.size()));
         },
         false, "backup [mtd_zImage] is not the copy its run recorded"},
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
