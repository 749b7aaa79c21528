// The directory an interrupted update left lost or half changed is written back from that
// update's backup before the next run reads it; without the marker, or without a good backup,
// nothing is written.
#include "mtd_patch_fixture.h"
#include "vxtesting/emulation.h"

namespace {

using vxt::FlashOp;

enum class Flash { Whole, Erased, EntryChanged };
enum class Backup { Good, Missing, Short, Erased, RowMissing, NamedInOtherCase };

struct Case {
    const char *name;
    bool marker;
    Flash flash;
    Backup backup;
    int result;
    bool writtenBack;   // the flash holds what it held before the update; else it is left as it was
    const char *line;   // a log line that says what happened, or why not
};

const Case kCases[] = {
    {"NoMarkerDirectoryErased", false, Flash::Erased, Backup::Good, 0, false, nullptr},
    {"NoMarkerEntryChanged", false, Flash::EntryChanged, Backup::Good, 0, false, nullptr},
    {"DirectoryAsBackup", true, Flash::Whole, Backup::Good, 0, false, nullptr},
    {"DirectoryAsBackupNoBackup", true, Flash::Whole, Backup::Missing, 0, false, "kept as it is"},
    {"DirectoryErased", true, Flash::Erased, Backup::Good, 0, true,
     "FIS directory in [/dev/mtd5] was lost by an interrupted update, written back from ["},
    {"DirectoryErasedBackupNamedInOtherCase", true, Flash::Erased, Backup::NamedInOtherCase, 0, true,
     "was lost by an interrupted update, written back from"},
    {"EntryChanged", true, Flash::EntryChanged, Backup::Good, 0, true,
     "FIS directory in [/dev/mtd5] was changed by an interrupted update, written back from ["},
    // Without the backup the marker was written for, only the directory as it was backed up is
    // known to be the interrupted update's: the marker is stale and the directory kept.
    {"EntryChangedNoBackup", true, Flash::EntryChanged, Backup::Missing, 0, false,
     "is stale: there is no backup of the FIS directory it was written for; removed"},
    {"DirectoryErasedNoBackup", true, Flash::Erased, Backup::Missing, -1, false, "no backup of [/dev/mtd5]"},
    {"DirectoryErasedBackupShort", true, Flash::Erased, Backup::Short, -1, false, "holds 65280 bytes, [/dev/mtd5] has 65536"},
    {"DirectoryErasedBackupErased", true, Flash::Erased, Backup::Erased, -1, false, "holds no whole FIS directory"},
    {"DirectoryErasedBackupLacksARow", true, Flash::Erased, Backup::RowMissing, -1, false, "holds no whole FIS directory"},
};

class RestoreFisDirectory : public mtdtest::MtdPatchTest, public testing::WithParamInterface<Case> {};

TEST_P(RestoreFisDirectory, Case)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const Case &c = GetParam();
    auto fis = ReadFis();
    ASSERT_EQ(UPDTBackupOldPartition(fis.data(), static_cast<int>(fis.size())), 0);
    // The entry below is the one the interrupted write planned for zImage: it recorded it
    // before its first change, which never came (its placement was refused).
    UPDT_PATCH_INFO &zImage = grgMtdPatchInfo[1];
    AddImage("zImage", 0x1000, 7);
    zImage.start = flash.Layout().origin + 0x40000;
    zImage.size = 0x210000;
    zImage.datalen = 0x200100;
    zImage.fneedupdate = 1;
    flash.AddFault(vxt::FlashFault::Fail(FlashOp::Place, 1, EIO, 1));
    ASSERT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), -1);
    flash.ClearFaults();
    ASSERT_TRUE(flash.Image() == originalImage);
    const auto dir = patchDir / UPDT_MTD_BACKUP_DIR;
    if (!c.marker) {
        std::filesystem::remove(dir / UPDT_MTD_BACKUP_MARKER);
    }
    const auto backup = dir / "mtd_FIS Directory";
    auto bytes = mtdtest::ReadBytes(backup);
    ASSERT_EQ(bytes.size(), 0x10000u);
    switch (c.backup) {
    case Backup::Good: break;
    case Backup::Missing: std::filesystem::remove(backup); break;
    case Backup::Short: std::filesystem::resize_file(backup, bytes.size() - 256); break;
    case Backup::Erased: bytes.assign(bytes.size(), 0xFF); break;
    case Backup::RowMissing: bytes[3 * sizeof(FIS_DIR_ENTRY) + 1] = 'a'; break;   // "vendor" becomes "vandor"
    case Backup::NamedInOtherCase: std::filesystem::rename(backup, dir / "mtd_FIS directory"); break;
    }
    if (c.backup == Backup::Erased || c.backup == Backup::RowMissing) {
        std::ofstream(backup, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
    }

    const uint32_t directoryAt = flash.Layout().origin + flash.Layout().partitions[5].offset;
    if (c.flash == Flash::Erased) {
        flash.Program(directoryAt, std::vector<uint8_t>(0x10000, 0xFF));
    } else if (c.flash == Flash::EntryChanged) {
        VEXA_MTD_FIS_ENTRY entry{};
        std::strcpy(entry.name, "zImage");
        entry.flash_base = flash.Layout().origin + 0x40000;
        entry.size = 0x210000;   // into rd.gz, as a grown image that was cut off before rd.gz moved
        entry.data_length = 0x200100;
        ASSERT_EQ(VEXAMTDModifyFISEntry("/dev/mtd5", &entry), 0);
    }
    flash.Reboot();
    const auto before = flash.Image();
    flash.ClearJournal();
    mark = vxt::SandboxSyslogLines().size();

    EXPECT_EQ(UPDTRestoreFisDirectory(), c.result);
    if (c.writtenBack) {
        EXPECT_TRUE(flash.Image() == originalImage) << "the flash is not as before the update";
        EXPECT_EQ(flash.Directory().size(), originalDirectory.size());
    } else {
        EXPECT_TRUE(flash.Image() == before) << "the flash changed";
        EXPECT_TRUE(flash.Journal(FlashOp::Erase).empty());
        EXPECT_TRUE(flash.Journal(FlashOp::Write).empty());
    }
    if (c.line != nullptr) {
        EXPECT_TRUE(mtdtest::Contains(mtdtest::LinesSince(mark), c.line)) << c.line;
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RestoreFisDirectory, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
