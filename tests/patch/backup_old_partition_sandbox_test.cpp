// The backup of every flash partition into "b@ckup" of the patch directory.
#include "mtd_patch_fixture.h"
#include "vxtesting/emulation.h"

#include <sys/stat.h>

namespace {

using mtdtest::Contains;
using mtdtest::LinesSince;
using mtdtest::ReadBytes;

class BackupOldPartition : public mtdtest::MtdPatchTest {};

TEST_F(BackupOldPartition, EveryRecordSavedWhole)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // A leftover from an earlier run: the backup clears the directory before saving into it, so
    // this file must be gone afterwards.
    std::filesystem::create_directories(patchDir / "b@ckup");
    std::ofstream(patchDir / "b@ckup" / "stale") << "from an earlier run";
    auto fis = ReadFis();
    // Under any umask the backup is root's only: a rollback restores from nothing else.
    const mode_t umaskWas = umask(0);
    ASSERT_EQ(UPDTBackupOldPartition(fis.data(), static_cast<int>(fis.size())), 0);
    umask(umaskWas);
    EXPECT_EQ(std::filesystem::status(patchDir / "b@ckup").permissions(), std::filesystem::perms::owner_all);

    // Each of the six records is saved whole under "mtd_" plus its name, byte for byte equal to
    // that partition of the flash.
    for (int d = 0; d < 6; ++d) {
        const std::string name = flash.Layout().partitions[d].name;
        SCOPED_TRACE(name);
        EXPECT_EQ(ReadBytes((patchDir / "b@ckup" / ("mtd_" + name)).string()), flash.PartitionBytes(d));
    }
    EXPECT_FALSE(std::filesystem::exists(patchDir / "b@ckup" / "stale"));
    EXPECT_EQ(flash.Image(), originalImage) << "a backup changes nothing in the flash";
    EXPECT_TRUE(Progress().starts_with("P:55:")) << Progress();
    const auto lines = LinesSince(mark);
    const std::string dir = patchDir.string() + "/b@ckup";
    // The directory is emptied and made again through one logged shell command, which is why the
    // stale file goes.
    EXPECT_TRUE(Contains(lines, "szCmd=[/bin/rm -rf " + dir + "; /bin/mkdir -p " + dir + "]"));
    EXPECT_TRUE(Contains(lines, "UPDTBackupOldPartition("));
    // A record maps to the device of its index: "RedBoot Config", the fifth record, is read from
    // /dev/mtd4.
    EXPECT_TRUE(Contains(lines, "): command=[/bin/dd if=\"/dev/mtd4\" of=\"" + dir + "/mtd_RedBoot Config\" bs=16384]"));
}

TEST_F(BackupOldPartition, PatchDirectoryNameNeverReachesAShell)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // A quote, a command substitution and a semicolon: if this name reached shell text unquoted,
    // "pwned" would be created.
    const auto odd = patchDir / "a\"b $(touch pwned);c";
    std::filesystem::create_directories(odd);
    // The backup works under the patch directory, so both the global and the working directory
    // point at the odd name.
    std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", odd.c_str());
    ASSERT_EQ(chdir(odd.c_str()), 0);
    auto fis = ReadFis();
    ASSERT_EQ(UPDTBackupOldPartition(fis.data(), static_cast<int>(fis.size())), 0);
    EXPECT_EQ(ReadBytes((odd / "b@ckup" / "mtd_zImage").string()), flash.PartitionBytes(1));
    EXPECT_FALSE(std::filesystem::exists(odd / "pwned"));
    // Checked in both directories, since a shell could have run in either.
    EXPECT_FALSE(std::filesystem::exists(patchDir / "pwned"));
}

TEST_F(BackupOldPartition, Failures)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    auto fis = ReadFis();
    auto unknown = fis;
    // The third record gets a name that no device path is found for.
    std::strcpy(unknown[2].name, "kernel2");
    EXPECT_EQ(UPDTBackupOldPartition(unknown.data(), static_cast<int>(unknown.size())), -1);
    EXPECT_TRUE(Contains(LinesSince(mark), "): fail to get device path"));
    // zImage, the second record, is saved before the failing third one is reached.
    EXPECT_TRUE(std::filesystem::exists(patchDir / "b@ckup" / "mtd_zImage")) << "records before it are saved";

    // Only lines from this second call count, so the first call's log cannot satisfy the checks
    // below.
    const size_t before = vxt::SandboxSyslogLines().size();
    flash.AddFault(vxt::FlashFault::Fail(vxt::FlashOp::Read, 3, EIO, 1));
    EXPECT_EQ(UPDTBackupOldPartition(fis.data(), static_cast<int>(fis.size())), -1);
    EXPECT_TRUE(Contains(LinesSince(before), "UPDTExecute("));
    EXPECT_TRUE(Contains(LinesSince(before), "failed to execute cmd=[/bin/dd if=\"/dev/mtd1\""));

    // A null table and a zero count are both refused with -1.
    EXPECT_EQ(UPDTBackupOldPartition(nullptr, 6), -1);
    EXPECT_EQ(UPDTBackupOldPartition(fis.data(), 0), -1);
    EXPECT_TRUE(Contains(LinesSince(mark), "UPDTBackupOldPartition(") );
}

}  // namespace
