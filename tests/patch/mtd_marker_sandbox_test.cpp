// The marker of an interrupted flash update vouches for the backup beside it only while the FIS
// directory reads as something that update could have left: as backed up or as the patch's
// directory image, with any of the entries it planned, erased, or cut short while the driver
// programmed it. Then the next run finishes that update's rollback from the backup. A directory
// set up since by another update makes the marker stale: the next run logs why, removes it, leaves
// the flash as it is and backs it up afresh, instead of writing the old directory over it.
#include "mtd_patch_fixture.h"
#include "updt/record.h"
#include "vxtesting/emulation.h"

#include <map>
#include <sys/mount.h>

namespace {

using vxt::FlashFault;
using vxt::FlashOp;

constexpr uint32_t kBase = 0xF8000000;
constexpr size_t kRecord = sizeof(FIS_DIR_ENTRY);

enum class Marker {
    Plan,            // zImage grown into rd.gz, rd.gz moved up
    PlanDirectory,   // the same, and the directory's partition takes the patch's directory image
    Empty,           // as an earlier build wrote it: nothing in it
};

enum class Flash {
    AsBackedUp,
    Erased,
    ZImagePlanned,    // the first entry rewritten, the second not yet
    AllPlanned,
    RdGzPlanned,      // the rollback put zImage's entry back first
    CutInRewrite,     // all planned, but the driver's program stopped inside the fourth record
    OtherZImage,      // zImage with an entry no one planned: another update's
    OtherRdGz,
    ExtraRecord,      // a seventh record after the six
    Image,            // the patch's directory image (vendor with a new data length)
    ImageZImagePlanned,
    ImageCut,         // the image programmed up to the middle of the fifth record
};

// What the next run's finishing does: the rollback finished from the backup; the marker found
// stale and removed, the flash left as it is; or nothing written, the backup and marker kept.
enum class Outcome { Finished, Stale, Kept };

struct Case {
    const char *name;
    Marker marker;
    Flash flash;
    bool directoryBackup;   // the backup of the directory's partition is there
    Outcome outcome;
    const char *line;       // the stale line's reason, or the line of a run that keeps everything
    bool imageReplaced = false;   // the patch's directory image was replaced after the marker
};

constexpr const char *kNotAsRecorded = "] is not the one its record describes: nothing is written, the backup and the record are kept";
constexpr const char *kUnreadable = "cannot be checked: it cannot be read; the flash and the backup are left as they are";

const Case kCases[] = {
    {"AsBackedUp", Marker::Plan, Flash::AsBackedUp, true, Outcome::Finished, nullptr},
    {"Erased", Marker::Plan, Flash::Erased, true, Outcome::Finished, nullptr},
    {"ZImagePlanned", Marker::Plan, Flash::ZImagePlanned, true, Outcome::Finished, nullptr},
    {"AllPlanned", Marker::Plan, Flash::AllPlanned, true, Outcome::Finished, nullptr},
    {"RdGzPlanned", Marker::Plan, Flash::RdGzPlanned, true, Outcome::Finished, nullptr},
    {"CutInRewrite", Marker::Plan, Flash::CutInRewrite, true, Outcome::Finished, nullptr},
    {"OtherZImage", Marker::Plan, Flash::OtherZImage, true, Outcome::Stale,
     "is stale: FIS record 1 [zImage] is neither as backed up nor as the interrupted update planned; removed, the "
     "flash is backed up afresh"},
    {"OtherRdGzAfterPlannedZImage", Marker::Plan, Flash::OtherRdGz, true, Outcome::Stale,
     "FIS record 2 [rd.gz] is neither as backed up nor as the interrupted update planned"},
    {"ExtraRecord", Marker::Plan, Flash::ExtraRecord, true, Outcome::Stale,
     "the FIS directory has more records than the interrupted update left"},
    {"DirectoryImageAsBackedUp", Marker::PlanDirectory, Flash::AsBackedUp, true, Outcome::Finished, nullptr},
    {"DirectoryImageWritten", Marker::PlanDirectory, Flash::Image, true, Outcome::Finished, nullptr},
    {"DirectoryImageWithPlannedZImage", Marker::PlanDirectory, Flash::ImageZImagePlanned, true, Outcome::Finished, nullptr},
    {"DirectoryImageCutShort", Marker::PlanDirectory, Flash::ImageCut, true, Outcome::Finished, nullptr},
    {"DirectoryImageReplacedSinceWritten", Marker::PlanDirectory, Flash::Image, true, Outcome::Finished, nullptr, true},
    {"DirectoryImageReplacedSinceWithPlannedZImage", Marker::PlanDirectory, Flash::ImageZImagePlanned, true,
     Outcome::Stale, "FIS record 3 [vendor] is neither as backed up nor as the interrupted update planned", true},
    {"DirectoryPartitionRewrittenOtherZImage", Marker::PlanDirectory, Flash::OtherZImage, true, Outcome::Stale,
     "FIS record 1 [zImage] is neither as backed up nor as the interrupted update planned"},
    {"DirectoryImageExtraRecord", Marker::PlanDirectory, Flash::ExtraRecord, true, Outcome::Stale,
     "the FIS directory has more records than the interrupted update left"},
    // A backup without the directory's copy is not the one its record describes, whatever the flash.
    {"NoDirectoryBackupAsBackedUp", Marker::Plan, Flash::AsBackedUp, false, Outcome::Kept, kNotAsRecorded},
    {"NoDirectoryBackupZImagePlanned", Marker::Plan, Flash::ZImagePlanned, false, Outcome::Kept, kNotAsRecorded},
    // An empty marker is not one this updater writes: what it stands for cannot be told, unless the
    // directory is lost, which only a cut inside its rewrite leaves.
    {"EmptyAsBackedUp", Marker::Empty, Flash::AsBackedUp, true, Outcome::Kept, kUnreadable},
    {"EmptyErased", Marker::Empty, Flash::Erased, true, Outcome::Finished, nullptr},
    {"EmptyZImagePlanned", Marker::Empty, Flash::ZImagePlanned, true, Outcome::Kept, kUnreadable},
    {"EmptyNoDirectoryBackup", Marker::Empty, Flash::AsBackedUp, false, Outcome::Kept, kNotAsRecorded},
};

class MtdMarker : public mtdtest::MtdPatchTest, public testing::WithParamInterface<Case> {
public:
    static void Plan(UPDT_PATCH_INFO &row, uint32_t start, uint32_t size, uint32_t length)
    {
        row.start = start;
        row.size = size;
        row.datalen = length;
        row.fneedupdate = 1;
    }

    static void PutLe32(uint8_t *p, uint32_t v)
    {
        for (int i = 0; i < 4; ++i) {
            p[i] = static_cast<uint8_t>(v >> (8 * i));
        }
    }

    void WriteImage(const std::string &name, const std::vector<uint8_t> &bytes)
    {
        std::ofstream(patchDir / name, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    static void SetEntry(const char *name, uint32_t start, uint32_t size, uint32_t length)
    {
        VEXA_MTD_FIS_ENTRY entry{};
        std::strcpy(entry.name, name);
        entry.flash_base = start;
        entry.size = size;
        entry.data_length = length;
        ASSERT_EQ(VEXAMTDModifyFISEntry("/dev/mtd5", &entry), 0);
    }
};

TEST_P(MtdMarker, Case)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const Case &c = GetParam();
    auto fis = ReadFis();
    ASSERT_EQ(UPDTBackupOldPartition(fis.data(), static_cast<int>(fis.size())), 0);
    const auto dir = patchDir / UPDT_MTD_BACKUP_DIR;
    const auto marker = dir / UPDT_MTD_BACKUP_MARKER;

    // The interrupted write records its plan before its first change, which never comes here
    // (zImage's placement is refused): the flash states below stand for what it would leave.
    AddImage("zImage", 0x1000, 7);
    AddImage("rd.bin", 0x1000, 8);
    Plan(grgMtdPatchInfo[1], kBase + 0x40000, 0x210000, 0x200100);
    Plan(grgMtdPatchInfo[2], kBase + 0x250000, 0x180000, 0x140000);
    const uint32_t directoryAt = flash.Layout().origin + flash.Layout().partitions[5].offset;
    // The patch's directory: the one in flash with a new data length for vendor.
    auto image = flash.Read(directoryAt, 0x10000);
    PutLe32(image.data() + 3 * kRecord + 32, 0x8000);
    if (c.marker == Marker::PlanDirectory) {
        WriteImage("FIS Directory", image);
        Plan(grgMtdPatchInfo[5], kBase + 0x3F0000, 0x10000, 0x10000);
    }
    flash.AddFault(FlashFault::Fail(FlashOp::Place, 1, EIO, 1));
    ASSERT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), -1);
    flash.ClearFaults();
    ASSERT_TRUE(flash.Image() == originalImage);
    if (c.marker == Marker::Empty) {
        std::ofstream(marker, std::ios::trunc);
    }
    if (!c.directoryBackup) {
        std::filesystem::remove(dir / "mtd_FIS Directory");
    }
    if (c.imageReplaced) {
        auto other = image;
        PutLe32(other.data() + 3 * kRecord + 32, 0x9000);
        WriteImage("FIS Directory", other);
    }

    switch (c.flash) {
    case Flash::AsBackedUp: break;
    case Flash::Erased: flash.Program(directoryAt, std::vector<uint8_t>(0x10000, 0xFF)); break;
    case Flash::ZImagePlanned: SetEntry("zImage", kBase + 0x40000, 0x210000, 0x200100); break;
    case Flash::RdGzPlanned: SetEntry("rd.gz", kBase + 0x250000, 0x180000, 0x140000); break;
    case Flash::AllPlanned:
    case Flash::CutInRewrite:
    case Flash::OtherRdGz:
        SetEntry("zImage", kBase + 0x40000, 0x210000, 0x200100);
        if (c.flash == Flash::OtherRdGz) {
            SetEntry("rd.gz", kBase + 0x250000, 0x180000, 0x13FF00);
        } else {
            SetEntry("rd.gz", kBase + 0x250000, 0x180000, 0x140000);
        }
        break;
    case Flash::OtherZImage: SetEntry("zImage", kBase + 0x40000, 0x200000, 0x1A0100); break;
    case Flash::Image:
    case Flash::ImageZImagePlanned: flash.Program(directoryAt, image); break;
    case Flash::ImageCut: {
        auto cut = image;
        std::fill(cut.begin() + 4 * kRecord + 40, cut.end(), 0xFF);
        flash.Program(directoryAt, cut);
        break;
    }
    case Flash::ExtraRecord: {
        std::vector<uint8_t> record(kRecord, 0xFF);
        std::memcpy(record.data(), "extra", 6);
        flash.Program(directoryAt + 6 * kRecord, record);
        break;
    }
    }
    if (c.flash == Flash::ImageZImagePlanned) {
        SetEntry("zImage", kBase + 0x40000, 0x210000, 0x200100);
    }
    if (c.flash == Flash::CutInRewrite) {
        // The driver erased the directory's block and programmed it only up to the middle of
        // record 3: whole records before, the rest still erased.
        auto bytes = flash.Read(directoryAt, 0x10000);
        std::fill(bytes.begin() + 3 * kRecord + 40, bytes.end(), 0xFF);
        flash.Program(directoryAt, bytes);
    }
    flash.Reboot();
    const auto before = flash.Image();
    flash.ClearJournal();
    mark = vxt::SandboxSyslogLines().size();

    if (c.outcome == Outcome::Finished) {
        // The interrupted update's rollback is finished: the flash as the backup had it, the
        // marker gone.
        EXPECT_EQ(UPDTFinishRollBack(), 0);
        EXPECT_FALSE(std::filesystem::exists(marker));
        EXPECT_FALSE(mtdtest::Contains(mtdtest::LinesSince(mark), "is stale"));
        EXPECT_TRUE(mtdtest::Contains(mtdtest::LinesSince(mark), "): an earlier update was interrupted while the flash "
                                                                 "was not a complete set: finishing its rollback from [" +
                                                                     dir.string() + "]"));
        EXPECT_TRUE(flash.Image() == originalImage) << "the flash is not the backed-up one";
        return;
    }
    if (c.outcome == Outcome::Kept) {
        EXPECT_EQ(UPDTFinishRollBack(), -1);
        EXPECT_TRUE(std::filesystem::exists(marker));
        EXPECT_TRUE(mtdtest::Contains(mtdtest::LinesSince(mark), c.line)) << c.line;
        EXPECT_FALSE(mtdtest::Contains(mtdtest::LinesSince(mark), "is stale"));
        EXPECT_TRUE(flash.Image() == before) << "the flash changed";
        EXPECT_TRUE(flash.Journal(FlashOp::Erase).empty());
        EXPECT_TRUE(flash.Journal(FlashOp::Write).empty());
        return;
    }

    EXPECT_EQ(UPDTFinishRollBack(), 0);
    EXPECT_TRUE(flash.Image() == before) << "the flash changed";
    EXPECT_TRUE(flash.Journal(FlashOp::Erase).empty());
    EXPECT_TRUE(flash.Journal(FlashOp::Write).empty());
    EXPECT_TRUE(flash.Journal(FlashOp::FisErase).empty());
    EXPECT_FALSE(std::filesystem::exists(marker));
    const auto lines = mtdtest::LinesSince(mark);
    EXPECT_TRUE(mtdtest::Contains(lines, "UPDTFinishRollBack(")) << "the line names its operation";
    EXPECT_TRUE(mtdtest::Contains(lines, "): marker [" + marker.string() + "] of an interrupted update (build "));
    EXPECT_TRUE(mtdtest::Contains(lines, c.line)) << c.line;

    // The backup is taken afresh, of the flash as it stands. A record no device stands for cannot
    // be backed up: that run stops there, as one without a marker does.
    fis = ReadFis();
    if (c.flash == Flash::ExtraRecord) {
        EXPECT_EQ(UPDTBackupOldPartition(fis.data(), static_cast<int>(fis.size())), -1);
        EXPECT_TRUE(mtdtest::Contains(mtdtest::LinesSince(mark), "): fail to get device path"));
        EXPECT_FALSE(std::filesystem::exists(marker));
        EXPECT_TRUE(flash.Image() == before) << "the flash changed";
        return;
    }
    ASSERT_EQ(UPDTBackupOldPartition(fis.data(), static_cast<int>(fis.size())), 0);
    EXPECT_FALSE(mtdtest::Contains(mtdtest::LinesSince(mark), "finishing its rollback"));
    for (int d = 0; d < 6; ++d) {
        const std::string name = flash.Layout().partitions[static_cast<size_t>(d)].name;
        EXPECT_EQ(mtdtest::ReadBytes((dir / ("mtd_" + name)).string()), flash.PartitionBytes(d)) << name;
    }
    EXPECT_TRUE(std::filesystem::exists(marker));
    EXPECT_TRUE(flash.Image() == before) << "the flash changed";
}

INSTANTIATE_TEST_SUITE_P(Rows, MtdMarker, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// The backup records the directory as it took it; the write adds the entries it plans to what is
// there, before its first change, and leaves no temporary file beside the marker.
class MtdMarkerRecord : public mtdtest::MtdPatchTest {};

TEST_F(MtdMarkerRecord, WriteAddsItsPlan)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    auto fis = ReadFis();
    ASSERT_EQ(UPDTBackupOldPartition(fis.data(), static_cast<int>(fis.size())), 0);
    const auto dir = patchDir / UPDT_MTD_BACKUP_DIR;
    const std::string first = mtdtest::ReadFile((dir / UPDT_MTD_BACKUP_MARKER).string());
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(first.find("entry "), std::string::npos) << "the backup plans nothing";

    AddImage("zImage", 0x1000, 7);
    UPDT_PATCH_INFO &row = grgMtdPatchInfo[1];
    row.start = kBase + 0x40000;
    row.size = 0x200000;
    row.datalen = 0x1000;
    row.fneedupdate = 1;
    flash.AddFault(FlashFault::Fail(FlashOp::Place, 1, EIO, 1));
    ASSERT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), -1);
    const std::string second = mtdtest::ReadFile((dir / UPDT_MTD_BACKUP_MARKER).string());
    EXPECT_TRUE(second.starts_with(first)) << "a run that keeps the backup adds to what its marker records";
    EXPECT_NE(second.find("entry f8040000 00200000 00001000 zImage\n"), std::string::npos) << second;
    // Every run finds it through the record, whatever its patch directory: it names the backup and
    // holds each partition as the backup found it (its place, its size, a digest of its copy) and
    // the directory's records themselves.
    UPDT_RECORD record;
    ASSERT_EQ(UPDTRecordRead("test", UPDT_MTD_RECORD_NAME, record), 1);
    EXPECT_EQ(record.dir, dir.string());
    ASSERT_EQ(record.items.size(), originalDirectory.size());
    for (size_t i = 0; i < record.items.size(); ++i) {
        EXPECT_EQ(record.items[i].name, originalDirectory[i].name);
        EXPECT_EQ(record.items[i].offset, originalDirectory[i].flashBase);
        EXPECT_EQ(record.items[i].size, originalDirectory[i].size);
        for (size_t j = 0; j < i; ++j) {
            EXPECT_NE(record.items[i].digest, record.items[j].digest) << "partitions of distinct content";
        }
    }
    const uint32_t directoryAt = flash.Layout().origin + flash.Layout().partitions[5].offset;
    EXPECT_TRUE(record.bytes == flash.Read(directoryAt, originalDirectory.size() * kRecord));
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(std::string(UPDT_MTD_BACKUP_MARKER) + "."))
            << "temporary left: " << entry.path();
    }
}

// A driver may refresh more of a record than the three words its entry request carries (here a
// checksum word at the record's end). A genuine cut while the write rewrote entries leaves a
// directory the marker still stands for: the next run finishes the rollback from the backup.
class MtdMarkerChecksummingDriver : public mtdtest::MtdPatchTest {
public:
    MtdMarkerChecksummingDriver() : MtdPatchTest(Layout()) {}
    static vxt::FlashLayout Layout()
    {
        auto layout = vxt::FlashLayout::Appliance();
        layout.entryChecksum = true;
        return layout;
    }
};

TEST_F(MtdMarkerChecksummingDriver, CutWhileEntriesAreRewrittenIsRolledBack)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    struct Row {
        const char *name;
        int entries;       // entry requests done before the cut
        size_t tornFrom;   // directory bytes erased from here on (0: none)
    } const rows[] = {
        {"cut after the first entry request", 1, 0},
        {"cut after the second entry request", 2, 0},
        {"cut inside the second rewritten record, after its checksum's first bytes", 2, 2 * kRecord + 254},
    };
    const uint32_t directoryAt = flash.Layout().origin + flash.Layout().partitions[5].offset;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        StartOver();
        AddImage("zImage", 0x1000, 7);
        AddImage("rd.bin", 0x1000, 8);
        // A third image, so that the write is still under way after the second entry request.
        AddImage("vendor", 0x1000, 9);
        auto fis = ReadFis();
        ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);
        ASSERT_EQ(UPDTBackupOldPartition(fis.data(), static_cast<int>(fis.size())), 0);
        flash.AddFault(FlashFault::PowerCutAfter(FlashOp::FisEntry, r.entries));
        UPDTDoPatch(fis.data(), static_cast<int>(fis.size()));   // the power goes after that request
        ASSERT_TRUE(flash.PoweredOff());
        flash.ClearFaults();
        flash.Reboot();
        ASSERT_NE(flash.Directory()[1].raw[kRecord - 1], originalDirectory[1].raw[kRecord - 1]) << "no checksum refreshed";
        if (r.tornFrom != 0) {
            auto bytes = flash.Read(directoryAt, 0x10000);
            std::fill(bytes.begin() + static_cast<ptrdiff_t>(r.tornFrom), bytes.end(), 0xFF);
            flash.Program(directoryAt, bytes);
            flash.Reboot();
        }
        mark = vxt::SandboxSyslogLines().size();
        EXPECT_EQ(UPDTFinishRollBack(), 0);
        const auto lines = mtdtest::LinesSince(mark);
        EXPECT_FALSE(mtdtest::Contains(lines, "is stale"));
        EXPECT_TRUE(mtdtest::Contains(lines, "finishing its rollback"));
        EXPECT_TRUE(flash.Directory().size() == originalDirectory.size());
        for (size_t i = 0; i < originalDirectory.size(); ++i) {
            EXPECT_EQ(flash.Directory()[i].raw, originalDirectory[i].raw) << "directory not written back from the backup";
        }
    }
}

// A marker, or the backup of the directory, that is there but cannot be read or understood says
// nothing of whether the backup is the only good copy: the finishing refuses, the backup and its
// marker stay as they are and nothing is written, from them or over them (the run then writes
// nothing). A read error on the directory's device stops the same way. With a record, a backup of
// the directory that is not the copy it describes is refused before the marker is judged; without
// one (a run whose root was a ramdisk keeps none), the marker's own check refuses it.
class MtdMarkerUnsure : public MtdMarker {};

std::map<std::string, std::string> Snapshot(const std::filesystem::path &dir)
{
    std::map<std::string, std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        files[entry.path().filename().string()] =
            entry.is_regular_file() ? mtdtest::ReadFile(entry.path().string()) : std::string("<not a file>");
    }
    return files;
}

TEST_F(MtdMarkerUnsure, RunStopsAndKeepsEverything)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const auto dir = patchDir / UPDT_MTD_BACKUP_DIR;
    const auto marker = dir / UPDT_MTD_BACKUP_MARKER;
    const auto directoryBackup = dir / "mtd_FIS Directory";
    const auto record = std::filesystem::path(UPDT_MTD_RECORD_DIR) / UPDT_MTD_RECORD_NAME;
    const std::string unsure = "): marker [" + marker.string() + "] of an interrupted update cannot be checked: ";
    const std::string kept = "): the backup in [" + dir.string() + "] is not the one its record describes";
    const auto noise = [&] {
        const auto bytes = vxt::FlashEmulator::RandomBytes(0x10000, 31);
        std::ofstream(directoryBackup, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    };
    const auto notAFile = [&] {
        std::filesystem::remove(directoryBackup);
        std::filesystem::create_directory(directoryBackup);
    };
    struct Row {
        const char *name;
        std::function<void()> plant;
        bool recorded;        // the record naming the backup stays
        std::string line;
        bool transient;       // a read error: a later read may succeed
    } const rows[] = {
        {"marker with a line this updater never writes",
         [&] { std::ofstream(marker, std::ios::app) << "interrupted at 3\n"; }, true, unsure + "it cannot be read", false},
        {"marker over 64 KB",
         [&] { std::ofstream(marker, std::ios::app) << std::string(64 * 1024, '#'); }, true, unsure + "it cannot be read",
         false},
        {"marker not a file",
         [&] {
             std::filesystem::remove(marker);
             std::filesystem::create_directory(marker);
         },
         true, unsure + "it cannot be read", false},
        {"directory backup holds no directory", noise, true, kept, false},
        {"directory backup not a file", notAFile, true, kept, false},
        {"directory backup holds no directory, no record", noise, false,
         unsure + "the backup of the FIS directory is not the one it was written for", false},
        {"directory backup not a file, no record", notAFile, false,
         unsure + "the backup of the FIS directory is not the one it was written for", false},
        {"directory device read error", [&] { flash.AddFault(FlashFault::Fail(FlashOp::Read, 1, EIO, 5)); }, true,
         unsure + "the FIS directory cannot be read", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        StartOver();
        std::filesystem::remove_all(dir);
        auto fis = ReadFis();
        ASSERT_EQ(UPDTBackupOldPartition(fis.data(), static_cast<int>(fis.size())), 0);
        // Another update's zImage since: were the marker taken as stale or as belonging, the
        // backup would go, or the old directory be written over this one.
        SetEntry("zImage", kBase + 0x40000, 0x200000, 0x1A0100);
        flash.Reboot();
        r.plant();
        if (!r.recorded) {
            std::filesystem::remove(record);
        }
        const auto files = Snapshot(dir);
        const auto before = flash.Image();
        flash.ClearJournal();
        mark = vxt::SandboxSyslogLines().size();

        EXPECT_EQ(UPDTFinishRollBack(), -1);
        EXPECT_TRUE(mtdtest::Contains(mtdtest::LinesSince(mark), r.line)) << r.line;
        EXPECT_TRUE(Snapshot(dir) == files) << "the backup or its marker changed";
        EXPECT_EQ(std::filesystem::exists(record), r.recorded);
        flash.ClearFaults();
        if (!r.transient) {
            EXPECT_EQ(UPDTFinishRollBack(), -1) << "a later run refuses the same";
            EXPECT_TRUE(Snapshot(dir) == files) << "the backup or its marker changed";
        }
        EXPECT_TRUE(flash.Image() == before) << "the flash changed";
        EXPECT_TRUE(flash.Journal(FlashOp::Erase).empty());
        EXPECT_TRUE(flash.Journal(FlashOp::Place).empty());
        EXPECT_TRUE(flash.Journal(FlashOp::FisErase).empty());
    }
}

// The stale marker's line says what became of it: removed and the flash backed up afresh; removed
// with no backup to follow in a group update; or left where it could not be removed.
TEST_F(MtdMarkerUnsure, StaleLineSaysWhatWasDone)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const auto dir = patchDir / UPDT_MTD_BACKUP_DIR;
    const auto marker = dir / UPDT_MTD_BACKUP_MARKER;
    struct Row {
        const char *name;
        bool group;
        bool readOnly;
        const char *tail;
        bool removed;
    } const rows[] = {
        {"removed", false, false, "; removed, the flash is backed up afresh", true},
        {"removed in a group update", true, false, "; removed, the flash is not backed up (group update)", true},
        {"cannot be removed", false, true, "; it could not be removed", false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        StartOver();
        std::filesystem::remove_all(dir);
        auto fis = ReadFis();
        ASSERT_EQ(UPDTBackupOldPartition(fis.data(), static_cast<int>(fis.size())), 0);
        SetEntry("zImage", kBase + 0x40000, 0x200000, 0x1A0100);
        flash.Reboot();
        const std::string path = dir.string();
        if (r.readOnly) {
            ASSERT_EQ(mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
            ASSERT_EQ(mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
                << strerror(errno);
        }
        gGroupUpdate = r.group ? 1 : 0;
        mark = vxt::SandboxSyslogLines().size();
        EXPECT_EQ(UPDTFinishRollBack(), 0);
        gGroupUpdate = 0;
        if (r.readOnly) {
            umount2(path.c_str(), MNT_DETACH);
        }
        const auto lines = mtdtest::LinesSince(mark);
        EXPECT_TRUE(mtdtest::Contains(lines, std::string("is neither as backed up nor as the interrupted update planned") +
                                                 r.tail));
        EXPECT_EQ(std::filesystem::exists(marker), !r.removed);
    }
}

}  // namespace

