// The helpers below log under the name of the operation they serve.
#define UNIT_LOG_OP "UPDTRollBack"

#include "mtd_patch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "internal_fis_directory.h"
#include "internal_mtd.h"
#include "updt/state.h"
#include "vlibc/log.h"

namespace {

constexpr size_t kPathSize = 256;
constexpr size_t kCompareBuffer = 65536;

constexpr int kAttempts = 3;   // as many as the write gets

// A restore needs the backup of the partition; without one nothing may be erased.
bool BackupPresent(const char *szBackup, const char *szDevice)
{
    struct stat st {};
    if (stat(szBackup, &st) != 0 || !S_ISREG(st.st_mode)) {
        ERROR_OP_LINE("no backup [%s] for [%s] (%m)", szBackup, szDevice);
        return false;
    }
    return true;
}

// The backup must cover the whole partition at its old place before anything is erased:
// erasing for a restore that cannot happen would leave the partition blank.
bool BackupFits(const char *szBackup, const char *szDevice)
{
    struct stat st {};
    mtd_info_user info{};
    if (stat(szBackup, &st) != 0) {
        ERROR_OP_LINE("no backup [%s] for [%s] (%m)", szBackup, szDevice);
        return false;
    }
    if (VEXAMTDGetDeviceInfo(szDevice, &info, sizeof info) != 0) {
        ERROR_OP_LINE("fail to get device info of [%s]", szDevice);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) != info.size) {
        ERROR_OP_LINE("backup [%s] holds %lld bytes, [%s] has %u", szBackup, static_cast<long long>(st.st_size),
                      szDevice, info.size);
        return false;
    }
    return true;
}

// A restore is done only when the partition reads back as the backup, byte for byte. Quiet: a
// difference is the expected answer and is not logged.
bool RestoredAsBackup(const char *szBackup, const char *szDevice, bool quiet = false)
{
    UPDTMtdFd backup(open(szBackup, O_RDONLY | O_CLOEXEC));
    UPDTMtdFd device(open(szDevice, O_RDONLY | O_CLOEXEC));
    std::unique_ptr<char[]> saved(new (std::nothrow) char[kCompareBuffer]);
    std::unique_ptr<char[]> flash(new (std::nothrow) char[kCompareBuffer]);
    if (backup.get() < 0 || device.get() < 0 || !saved || !flash) {
        ERROR_OP_LINE("cannot compare [%s] with [%s] (%m)", szDevice, szBackup);
        return false;
    }
    long long offset = 0;
    for (;;) {
        const ssize_t n = UPDTMtdReadUpTo(backup.get(), saved.get(), kCompareBuffer);
        if (n < 0) {
            ERROR_OP_LINE("read [%s] failed (%m)", szBackup);
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (UPDTMtdReadUpTo(device.get(), flash.get(), static_cast<size_t>(n)) != n) {
            ERROR_OP_LINE("read [%s] at 0x%llX failed (%m)", szDevice, offset);
            return false;
        }
        if (std::memcmp(saved.get(), flash.get(), static_cast<size_t>(n)) != 0) {
            if (quiet) {
                return false;
            }
            ERROR_OP_LINE("[%s] differs from [%s] in 0x%llX+0x%zX", szDevice, szBackup, offset, static_cast<size_t>(n));
            return false;
        }
        offset += n;
    }
}

// One attempt at a partition: its old placement, its backup written and read back, its old entry.
int RestoreOnce(const char *szDevice, const FIS_DIR_ENTRY &old, const char *szBackup, const char *szCmd,
                const char *szIf, const char *szOf, const VEXA_MTD_FIS_ENTRY &entry)
{
    if (VEXAMTDModifyPartitionSize(szDevice, old.flash_base, old.size) != 0) {
        ERROR_OP("VEXAMTDModifyPartitionSize() fail");
        return -1;
    }
    if (!BackupFits(szBackup, szDevice)) {
        return -1;
    }
    // A partition the write never reached, or one already put back, is left alone: erasing it
    // would only put it at risk of a second fault or a power cut.
    if (RestoredAsBackup(szBackup, szDevice, true)) {
        ERROR_AT_OP("[%s] reads back as its backup [%s], not rewritten", szDevice, szBackup);
    } else {
        if (VEXAMTDUnlock(szDevice) != 0) {
            ERROR_OP("unlock [%s] fail", szDevice);
            return -1;
        }
        ERROR_AT_OP("VEXAMTDErasePartition(%s)...", szDevice);
        if (VEXAMTDErasePartition(szDevice) != 0) {
            ERROR_OP("VEXAMTDErasePartition() fail");
            return -1;
        }
        ERROR_OP_LINE("command=[%s]", szCmd);
        if (UPDTMtdRun(szCmd, "/bin/dd", szIf, szOf, "bs=131072") != 0 || !RestoredAsBackup(szBackup, szDevice)) {
            return -1;
        }
    }
    // The directory's own partition holds its backup again: the run's copy is what it holds now.
    if (std::strcmp(szDevice, gszDevMtdPartition) == 0) {
        UPDTMtdDirectoryRead("UPDTRollBack");
    }
    return UPDTMtdFisEntryWrite("UPDTRollBack", entry, true);
}

// Puts one partition back at its old place with its old bytes and directory entry.
int RestoreRow(int row, const UPDT_PATCH_INFO &info, const FIS_DIR_ENTRY *fis, int count)
{
    const int idx = GetIdxByName(info.part, fis, count);
    if (idx < 0) {
        ERROR_OP_LINE("get idx of partition %d [%s] fail", row, info.part != nullptr ? info.part : "(null)");
        return -1;
    }
    const FIS_DIR_ENTRY &old = fis[idx];
    const std::string name(UPDTMtdRecordName(old));
    const char *szDevice = SzUPDTGetDeviceByName(info.part);
    if (szDevice == nullptr) {
        ERROR_OP_LINE("fail to get device path");
        return -1;
    }
    char szBackup[kPathSize], szCmd[kPathSize], szIf[kPathSize + 3], szOf[kPathSize + 3];
    if (!UPDTMtdFormat(szBackup, sizeof szBackup, "%s/%s/mtd_%s", gszPatchDir, UPDT_MTD_BACKUP_DIR, name.c_str()) ||
        !UPDTMtdFormat(szCmd, sizeof szCmd, "/bin/dd if=\"%s/%s/mtd_%s\" of=\"%s\" bs=131072", gszPatchDir,
                       UPDT_MTD_BACKUP_DIR, name.c_str(), szDevice)) {
        ERROR_OP_LINE("backup path of [%s] too long", name.c_str());
        return -1;
    }
    if (!BackupPresent(szBackup, szDevice)) {
        return -1;
    }
    UPDTMtdFormat(szIf, sizeof szIf, "if=%s", szBackup);
    UPDTMtdFormat(szOf, sizeof szOf, "of=%s", szDevice);
    const VEXA_MTD_FIS_ENTRY entry = UPDTMtdFisEntryMake(name, old.flash_base, old.size, old.data_length);
    // One refused request or short write must not leave the partition blank or torn: the whole
    // restore is tried again, as the write was.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) {
            ERROR_AT_OP("Try to restore [%s] again, [%d/%d]...", szDevice, attempt, kAttempts);
        }
        if (RestoreOnce(szDevice, old, szBackup, szCmd, szIf, szOf, entry) == 0) {
            return 0;
        }
    }
    ERROR_AT_OP("Try to restore [%s] %d counts failed ...", szDevice, kAttempts);
    return -1;
}

// The directory records of the earlier backup (the file of the partition that holds the
// directory, up to its first erased record); false when there is none to read.
bool EarlierDirectory(const FIS_DIR_ENTRY *fis, int count, std::vector<FIS_DIR_ENTRY> &records)
{
    for (int i = 0; i < count; ++i) {
        const std::string name(UPDTMtdRecordName(fis[i]));
        const char *szDevice = SzUPDTGetDeviceByName(name.c_str());
        if (szDevice == nullptr || std::strcmp(szDevice, gszDevMtdPartition) != 0) {
            continue;
        }
        char szBackup[kPathSize];
        if (!UPDTMtdFormat(szBackup, sizeof szBackup, "%s/%s/mtd_%s", gszPatchDir, UPDT_MTD_BACKUP_DIR, name.c_str())) {
            return false;
        }
        UPDTMtdFd fd(open(szBackup, O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            ERROR_OP_LINE("fail to open [%s] (%m)", szBackup);
            return false;
        }
        records.clear();
        FIS_DIR_ENTRY record{};
        while (UPDTMtdReadUpTo(fd.get(), reinterpret_cast<char *>(&record), sizeof record) ==
                   static_cast<ssize_t>(sizeof record) &&
               static_cast<unsigned char>(record.name[0]) != 0xFF) {
            records.push_back(record);
        }
        return !records.empty();
    }
    return false;
}

}  // namespace

int UPDTRollBack(FIS_DIR_ENTRY *fis, int count)
{
    if (fis == nullptr || count <= 0 || gMtdPatchCount > UPDT_MTD_PATCH_ROWS) {
        ERROR_OP_LINE("parameter error ");
        return -1;
    }
    // A run that kept an earlier backup read a directory that an interrupted run may have left
    // half restored: the places and entries to go back to are the earlier backup's, and any
    // partition of the table may differ from it, not only those this run wrote.
    std::vector<FIS_DIR_ENTRY> earlier;
    const bool kept = gUPDTMtdKeptBackup;
    if (kept && EarlierDirectory(fis, count, earlier)) {
        ERROR_OP_LINE("restoring from the earlier backup, with its directory of %zu records", earlier.size());
        fis = earlier.data();
        count = static_cast<int>(earlier.size());
    }
    // The rollback changes the flash too: a run cut off in it must find the backup kept. Without
    // a marker nothing is erased, since a cut would leave the flash torn and its backup unmarked.
    if (!UPDTMtdMarkerPresent() && !UPDTMtdMarkerSet(__func__, true)) {
        ERROR_OP_LINE("fail to mark the backup in [%s] as the only good copy, nothing restored", gszPatchDir);
        return -1;
    }
    UPDTMtdDirectoryRefresh(__func__);
    // A partition that cannot be restored does not stop the others: each one put back is one
    // less that the boot loader finds rewritten or blank.
    int result = 0;
    for (int i = 0; i < gMtdPatchCount; ++i) {
        const UPDT_PATCH_INFO &row = grgMtdPatchInfo[i];
        const char *szDevice = row.part != nullptr ? SzUPDTGetDeviceByName(row.part) : nullptr;
        const bool directory = szDevice != nullptr && std::strcmp(szDevice, gszDevMtdPartition) == 0;
        if (row.fneedupdate == 0 && !(kept && row.part != nullptr && !directory)) {
            ERROR_OP("skip recoverying [%s]", row.part != nullptr ? row.part : "(null)");
            continue;
        }
        if (RestoreRow(i, row, fis, count) != 0) {
            result = -1;
        }
    }
    if (result == 0) {
        UPDTMtdMarkerClear(__func__);
    }
    return result;
}
