// Rollback after a failed flash write: the old partitions, their places and their directory
// entries come back from "b@ckup".
#include "mtd_patch_fixture.h"
#include "vxtesting/emulation.h"

#include <sys/mount.h>

namespace {

using mtdtest::Contains;
using mtdtest::LinesSince;
using vxt::FlashFault;
using vxt::FlashOp;

constexpr uint32_t kBase = 0xF8000000;

class RollBack : public mtdtest::MtdPatchTest {
public:
    // zImage 3 blocks over its partition (rd.gz gives them), rd.gz a new image: both rows are
    // written, and rd.gz moves.
    void PrepareResizingPatch(uint8_t stuckImageBit = 2)
    {
        auto zImage = vxt::FlashEmulator::RandomBytes(35 * 0x10000 - 5, 71);
        if (stuckImageBit != 2) {
            zImage[0x1234] = static_cast<uint8_t>((zImage[0x1234] & ~1u) | stuckImageBit);
        }
        std::ofstream(patchDir / "zImage", std::ios::binary)
            .write(reinterpret_cast<const char *>(zImage.data()), static_cast<std::streamsize>(zImage.size()));
        AddImage("rd.bin", 0x100000, 72);
        fis = ReadFis();
        ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);
        ASSERT_EQ(UPDTBackupOldPartition(fis.data(), static_cast<int>(fis.size())), 0);
    }

    void ExpectOriginalFlash()
    {
        EXPECT_TRUE(flash.Image() == originalImage) << "flash bytes differ from before the update";
        for (int d = 0; d < 6; ++d) {
            const auto &p = flash.Layout().partitions[d];
            EXPECT_EQ(flash.WindowOf(d).address, kBase + p.offset) << "mtd" << d;
            EXPECT_EQ(flash.WindowOf(d).size, p.size) << "mtd" << d;
        }
        const auto directory = flash.Directory();
        ASSERT_EQ(directory.size(), originalDirectory.size());
        for (size_t i = 0; i < directory.size(); ++i) {
            EXPECT_EQ(directory[i].raw, originalDirectory[i].raw) << directory[i].name;
        }
    }

    std::vector<FIS_DIR_ENTRY> fis;
};

TEST_F(RollBack, RestoresTheOldFlashAfterAFailedWrite)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    struct Case {
        const char *name;
        std::function<void(vxt::FlashEmulator &)> fault;
        bool powerCut;
    } const cases[] = {
        {"the first erase request of every attempt fails",
         [](vxt::FlashEmulator &f) {
             // zImage, resized to 35 blocks, takes seven requests per attempt.
             for (int nth : {1, 8, 15})
                 f.AddFault(FlashFault::Fail(FlashOp::Erase, nth, EIO, 1));
         },
         false},
        {"every attempt at rd.gz writes short",
         [](vxt::FlashEmulator &f) {
             for (int nth : {1, 2, 3})
                 f.AddFault(FlashFault::ShortWrite(nth, 100, 2));
         },
         false},
        {"power cut while rd.gz is written",
         [](vxt::FlashEmulator &f) { f.AddFault(FlashFault::PowerCutAfter(FlashOp::Write, 3, 2)); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        PrepareResizingPatch();
        c.fault(flash);
        ASSERT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), -1);
        if (c.powerCut) {
            EXPECT_TRUE(flash.PoweredOff());
            flash.Reboot();
        }
        flash.ClearFaults();
        const size_t before = vxt::SandboxSyslogLines().size();
        EXPECT_EQ(UPDTRollBack(fis.data(), static_cast<int>(fis.size())), 0);
        ExpectOriginalFlash();
        const auto lines = LinesSince(before);
        EXPECT_TRUE(Contains(lines, "UPDTRollBack: skip recoverying [RedBoot]"));
        EXPECT_TRUE(Contains(lines, "(UPDTRollBack) VEXAMTDErasePartition(/dev/mtd2)..."));
        EXPECT_TRUE(Contains(lines, "): command=[/bin/dd if=\"" + patchDir.string() +
                                        "/b@ckup/mtd_zImage\" of=\"/dev/mtd1\" bs=131072]"));
    }
}

TEST_F(RollBack, StuckBitInTheNewImage)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // The bit reads as the old content has it, so only the new image cannot be written.
    const uint32_t address = kBase + 0x40000 + 0x1234;
    const bool level = (originalImage[0x41234] & 1) != 0;
    flash.StickBit(address, 0, level);
    PrepareResizingPatch(level ? 0 : 1);
    ASSERT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), -1);
    EXPECT_TRUE(Contains(LinesSince(mark), "Try to Update [/dev/mtd1] 3 counts failed ..."));
    EXPECT_EQ(UPDTRollBack(fis.data(), static_cast<int>(fis.size())), 0);
    ExpectOriginalFlash();
}

// One refused request or short write during a restore must not leave the partition blank or
// torn: the restore is tried again, up to three times in all.
TEST_F(RollBack, RestoreIsTriedAgainAfterAFailure)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const uint32_t address = kBase + 0x40000 + 0x1234;
    const bool level = (originalImage[0x41234] & 1) != 0;
    flash.StickBit(address, 0, level);
    struct Case {
        const char *name;
        std::vector<FlashFault> faults;   // counted from the start of the rollback
        bool restored;
    } const cases[] = {
        {"placement refused once", {FlashFault::Fail(FlashOp::Place, 1, EIO, 1)}, true},
        {"unlock refused once", {FlashFault::Fail(FlashOp::Unlock, 1, EIO, 1)}, true},
        {"erase refused once", {FlashFault::Fail(FlashOp::Erase, 1, EIO, 1)}, true},
        {"restore write fails once", {FlashFault::Fail(FlashOp::Write, 3, EIO, 1)}, true},
        {"read-back fails once", {FlashFault::Fail(FlashOp::Read, 2, EIO, 1)}, true},
        {"erase refused three times",
         {FlashFault::Fail(FlashOp::Erase, 1, EIO, 1), FlashFault::Fail(FlashOp::Erase, 2, EIO, 1),
          FlashFault::Fail(FlashOp::Erase, 3, EIO, 1)},
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        PrepareResizingPatch(level ? 0 : 1);
        ASSERT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), -1);
        for (const FlashFault &f : c.faults) {
            flash.AddFault(f);
        }
        const size_t before = vxt::SandboxSyslogLines().size();
        EXPECT_EQ(UPDTRollBack(fis.data(), static_cast<int>(fis.size())), c.restored ? 0 : -1);
        const auto lines = LinesSince(before);
        EXPECT_TRUE(Contains(lines, "(UPDTRollBack) Try to restore [/dev/mtd1] again, [1/3]..."));
        if (c.restored) {
            ExpectOriginalFlash();
        } else {
            EXPECT_TRUE(Contains(lines, "(UPDTRollBack) Try to restore [/dev/mtd1] 3 counts failed ..."));
            // The partition after it is still put back.
            const auto &p = flash.Layout().partitions[2];
            EXPECT_EQ(flash.PartitionBytes(2), std::vector<uint8_t>(originalImage.begin() + p.offset,
                                                                     originalImage.begin() + p.offset + p.size));
        }
    }
}

// Both images fit in place; the write fails for good at zImage, so rd.gz was never reached and
// no entry was rewritten. The rollback puts zImage back and leaves alone what reads back as it
// was: rd.gz is neither erased nor written, and the directory, which reads as its backup, is not
// touched.
TEST_F(RollBack, WhatReadsBackAsItWasIsLeftAlone)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const uint32_t address = kBase + 0x40000 + 0x1234;
    const bool level = (originalImage[0x41234] & 1) != 0;
    flash.StickBit(address, 0, level);
    auto zImage = AddImage("zImage", 0x150000, 73);
    zImage[0x1234] = static_cast<uint8_t>((zImage[0x1234] & ~1u) | (level ? 0 : 1));
    std::ofstream(patchDir / "zImage", std::ios::binary)
        .write(reinterpret_cast<const char *>(zImage.data()), static_cast<std::streamsize>(zImage.size()));
    AddImage("rd.bin", 0x100000, 74);
    fis = ReadFis();
    ASSERT_EQ(UPDTInitPatchInfo(fis.data(), static_cast<int>(fis.size())), 0);
    ASSERT_EQ(UPDTBackupOldPartition(fis.data(), static_cast<int>(fis.size())), 0);
    ASSERT_EQ(Row("rd.gz").fneedupdate, 1);
    ASSERT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), -1);
    flash.ClearJournal();
    const size_t before = vxt::SandboxSyslogLines().size();
    EXPECT_EQ(UPDTRollBack(fis.data(), static_cast<int>(fis.size())), 0);
    ExpectOriginalFlash();
    for (const auto &e : flash.Journal()) {
        if (e.op == FlashOp::Erase || e.op == FlashOp::Write || e.op == FlashOp::FisErase) {
            EXPECT_EQ(e.device, 1) << vxt::FlashOpName(e.op) << " on mtd" << e.device;
        }
    }
    const auto lines = LinesSince(before);
    EXPECT_TRUE(Contains(lines, "(UPDTRollBack) [/dev/mtd2] reads back as its backup [" + patchDir.string() +
                                    "/b@ckup/mtd_rd.gz], not rewritten"));
    EXPECT_TRUE(Contains(lines, "): FIS directory in [/dev/mtd5] reads back as its backup [" + patchDir.string() +
                                    "/b@ckup/mtd_FIS Directory], not rewritten"));
    EXPECT_FALSE(std::filesystem::exists(patchDir / "b@ckup" / "interrupted")) << "a complete rollback clears the mark";
}

// After a verified write every entry changed: once the partitions are back, the rollback writes
// the directory whole from its backup. A refused erase, a failed program or read-back is tried
// again; when every attempt is refused the directory stays as the write left it, whole, and so
// does the marker, for the next run to finish the rollback.
TEST_F(RollBack, DirectoryIsWrittenBackWholeAfterAVerifiedWrite)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    struct Case {
        const char *name;
        std::vector<FlashFault> faults;   // on the directory's device, counted from the rollback
        int result;
    } const cases[] = {
        {"its erase refused once", {FlashFault::Fail(FlashOp::Erase, 1, EIO, 5)}, 0},
        {"its program fails once", {FlashFault::Fail(FlashOp::Write, 1, EIO, 5)}, 0},
        {"its read-back fails once", {FlashFault::Fail(FlashOp::Read, 2, EIO, 5)}, 0},
        {"its erase refused at every attempt: the directory stays whole",
         {FlashFault::Fail(FlashOp::Erase, 1, EIO, 5), FlashFault::Fail(FlashOp::Erase, 2, EIO, 5),
          FlashFault::Fail(FlashOp::Erase, 3, EIO, 5)},
         -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        PrepareResizingPatch();
        ASSERT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), 0);
        const auto written = flash.Directory();
        for (const FlashFault &f : c.faults) {
            flash.AddFault(f);
        }
        const size_t before = vxt::SandboxSyslogLines().size();
        EXPECT_EQ(UPDTRollBack(fis.data(), static_cast<int>(fis.size())), c.result);
        flash.Reboot();
        const auto directory = flash.Directory();
        ASSERT_EQ(directory.size(), originalDirectory.size());
        if (c.result == 0) {
            ExpectOriginalFlash();
            EXPECT_TRUE(Contains(LinesSince(before), "): FIS directory in [/dev/mtd5] written whole from [" + patchDir.string() +
                                                        "/b@ckup/mtd_FIS Directory] and read back, ["));
            continue;
        }
        for (size_t i = 0; i < directory.size(); ++i) {
            EXPECT_EQ(directory[i].raw, written[i].raw) << directory[i].name;
        }
        EXPECT_TRUE(std::filesystem::exists(patchDir / "b@ckup" / "interrupted")) << "an incomplete rollback keeps the mark";
    }
}

// A partition whose restore cannot be made (every placement of zImage refused) does not stop the
// others: rd.gz is back at its place with its bytes and entry. A partition whose backup is missing
// stops the rollback before anything is erased: no partition is put back from a backup of which a
// part is gone.
TEST_F(RollBack, OnePartitionThatCannotBeRestoredDoesNotStopTheOthers)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    struct Case {
        const char *name;
        std::function<void()> change;
        const char *line;
        bool rdGzRestored;
    } const cases[] = {
        {"every placement of zImage refused",
         [&] {
             // Counted from here: the rollback's three placements of it.
             for (int nth : {1, 2, 3}) {
                 flash.AddFault(FlashFault::Fail(FlashOp::Place, nth, EIO, 1));
             }
         },
         "(UPDTRollBack) Try to restore [/dev/mtd1] 3 counts failed ...", true},
        {"zImage's backup missing", [&] { std::filesystem::remove(patchDir / "b@ckup" / "mtd_zImage"); },
         "): no backup [mtd_zImage]", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        PrepareResizingPatch();
        flash.AddFault(FlashFault::Fail(FlashOp::Write, 1, EIO, 2));
        flash.AddFault(FlashFault::Fail(FlashOp::Write, 2, EIO, 2));
        flash.AddFault(FlashFault::Fail(FlashOp::Write, 3, EIO, 2));
        ASSERT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), -1);
        c.change();
        const auto written = flash.Image();
        flash.ClearJournal();
        const size_t before = vxt::SandboxSyslogLines().size();

        EXPECT_EQ(UPDTRollBack(fis.data(), static_cast<int>(fis.size())), -1);
        flash.ClearFaults();
        const auto lines = LinesSince(before);
        EXPECT_TRUE(Contains(lines, c.line)) << c.line;
        EXPECT_TRUE(std::filesystem::exists(patchDir / "b@ckup" / "interrupted")) << "an incomplete rollback keeps the mark";
        if (!c.rdGzRestored) {
            EXPECT_TRUE(flash.Journal(FlashOp::Erase).empty()) << "erased without a whole backup to restore from";
            EXPECT_TRUE(flash.Image() == written);
            continue;
        }
        // rd.gz is back at its place with its bytes and entry.
        const auto &p = flash.Layout().partitions[2];
        EXPECT_EQ(flash.WindowOf(2).address, kBase + p.offset);
        EXPECT_EQ(flash.PartitionBytes(2), std::vector<uint8_t>(originalImage.begin() + p.offset,
                                                                 originalImage.begin() + p.offset + p.size));
        EXPECT_EQ(flash.Directory()[2].raw, originalDirectory[2].raw);
    }
}

// Only the run's own backup is restored from: a backup directory that others may write or that is
// reached through a link puts nothing back, and a partition whose backup file is not root's is not
// erased; beside them, root's directory of mode 0755 is restored from.
TEST_F(RollBack, BackupThatIsNotTheRunsOwnPutsNothingBack)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const auto dir = [&] { return patchDir / "b@ckup"; };
    struct Case {
        const char *name;
        std::function<void()> change;
        bool zImageRestored;
        const char *line;
    } const cases[] = {
        {"root's, mode 0755", [&] { ASSERT_EQ(chmod(dir().c_str(), 0755), 0); }, true, nullptr},
        {"writable by others", [&] { ASSERT_EQ(chmod(dir().c_str(), 0757), 0); }, false, "] is not the run's own (uid 0, mode 0757), not used"},
        {"reached through a link", [&] {
             std::filesystem::rename(dir(), patchDir / "copy");
             std::filesystem::create_directory_symlink(patchDir / "copy", dir());
         }, false, "/b@ckup] is not a directory reached without a link"},
        {"zImage's backup another user's", [&] { ASSERT_EQ(chown((dir() / "mtd_zImage").c_str(), 1000, 0), 0); }, false,
         "backup [mtd_zImage] is not a file of root's (uid 1000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        StartOver();
        std::filesystem::remove_all(patchDir / "copy");
        PrepareResizingPatch();
        flash.AddFault(FlashFault::Fail(FlashOp::Write, 1, EIO, 2));
        flash.AddFault(FlashFault::Fail(FlashOp::Write, 2, EIO, 2));
        flash.AddFault(FlashFault::Fail(FlashOp::Write, 3, EIO, 2));
        ASSERT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), -1);
        flash.ClearFaults();
        c.change();
        const size_t before = vxt::SandboxSyslogLines().size();
        EXPECT_EQ(UPDTRollBack(fis.data(), static_cast<int>(fis.size())), c.zImageRestored ? 0 : -1);
        if (c.zImageRestored) {
            ExpectOriginalFlash();
            continue;
        }
        EXPECT_TRUE(Contains(LinesSince(before), c.line)) << c.line;
        EXPECT_FALSE(Contains(LinesSince(before), "VEXAMTDErasePartition(/dev/mtd1)...")) << "erased without a backup of ours";
        std::filesystem::remove_all(dir());
    }
}

TEST_F(RollBack, Failures)
{
    auto f = ReadFis();
    EXPECT_EQ(UPDTRollBack(nullptr, 6), -1);
    EXPECT_EQ(UPDTRollBack(f.data(), 0), -1);
    // A row marked for writing whose partition the directory does not have; the rollback starts
    // only over a backup, which asks the flash for its geometry.
    VXT_NEEDS_DEVICE_REQUESTS();
    ASSERT_EQ(UPDTBackupOldPartition(f.data(), static_cast<int>(f.size())), 0);
    grgMtdPatchInfo[1].fneedupdate = 1;
    auto missing = f;
    missing.erase(missing.begin() + 1);
    EXPECT_EQ(UPDTRollBack(missing.data(), static_cast<int>(missing.size())), -1);
    EXPECT_TRUE(Contains(LinesSince(mark), "): get idx of partition 1 [zImage] fail"));
    EXPECT_TRUE(flash.Journal(FlashOp::Erase).empty());
}

// The write of the directory's own partition leaves the patch's directory image there; a rollback
// puts the backup back, and a refused entry request after it must not bring the image back.
TEST_F(RollBack, RefusedEntryAfterTheDirectoryIsRestoredKeepsTheBackup)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    fis = ReadFis();
    ASSERT_EQ(UPDTBackupOldPartition(fis.data(), static_cast<int>(fis.size())), 0);
    const uint32_t directoryAt = flash.Layout().origin + flash.Layout().partitions[5].offset;
    auto image = flash.Read(directoryAt, 0x10000);
    image[3 * 256 + 33] ^= 0x40;   // vendor's data length
    std::ofstream(patchDir / "FIS Directory", std::ios::binary)
        .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    UPDT_PATCH_INFO &row = grgMtdPatchInfo[5];
    row.start = kBase + flash.Layout().partitions[5].offset;
    row.size = 0x10000;
    row.datalen = 0x10000;
    row.fneedupdate = 1;
    ASSERT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), 0);
    ASSERT_NE(flash.Directory()[3].dataLength, originalDirectory[3].dataLength);

    flash.AddFault(FlashFault::Fail(FlashOp::FisErase, 1, EINVAL));
    EXPECT_EQ(UPDTRollBack(fis.data(), static_cast<int>(fis.size())), 0);
    ExpectOriginalFlash();
    EXPECT_FALSE(Contains(LinesSince(mark), "lost, rewriting it whole"));
}

// The flash is rewritten and verified (the marker goes with it), then a later step of the run
// fails and rolls back: the rollback marks the backup again before its first erase, and one that
// cannot mark it erases nothing.
class RollBackUnmarked : public RollBack {
public:
    // The backup directory read-only from here on: no marker can be written into it.
    void FreezeBackup()
    {
        const std::string dir = (patchDir / "b@ckup").string();
        ASSERT_EQ(mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
        frozen = dir;
        ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << strerror(errno);
    }
    void TearDown() override
    {
        if (!frozen.empty()) {
            umount2(frozen.c_str(), MNT_DETACH);
        }
        RollBack::TearDown();
    }
    std::string frozen;
};

TEST_F(RollBackUnmarked, CutInALaterRollbackFindsTheBackupMarked)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    PrepareResizingPatch();
    ASSERT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), 0);
    EXPECT_FALSE(std::filesystem::exists(patchDir / "b@ckup" / "interrupted")) << "a verified set left marked";
    flash.AddFault(FlashFault::PowerCutAfter(FlashOp::Erase, 1));
    EXPECT_EQ(UPDTRollBack(fis.data(), static_cast<int>(fis.size())), -1);
    EXPECT_TRUE(flash.PoweredOff());
    EXPECT_TRUE(std::filesystem::exists(patchDir / "b@ckup" / "interrupted")) << "torn flash, unmarked backup";
}

TEST_F(RollBackUnmarked, NothingIsErasedWhenNoMarkerCanBeWritten)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    PrepareResizingPatch();
    ASSERT_EQ(UPDTDoPatch(fis.data(), static_cast<int>(fis.size())), 0);
    const auto written = flash.Image();
    FreezeBackup();
    flash.ClearJournal();
    EXPECT_EQ(UPDTRollBack(fis.data(), static_cast<int>(fis.size())), -1);
    EXPECT_TRUE(flash.Image() == written) << "the verified set was changed";
    EXPECT_TRUE(flash.Journal(FlashOp::Erase).empty());
    EXPECT_TRUE(Contains(LinesSince(mark), "): fail to mark the backup in [" + patchDir.string() +
                                               "] as the only good copy, nothing restored"));
}

}  // namespace
