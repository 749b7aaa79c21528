// The helpers below log under the name of the operation they serve.
#define UNIT_LOG_OP "UPDTDoPatch"

#include "mtd_patch.h"

#include <cstring>
#include <sys/stat.h>
#include <syslog.h>

#include "internal_fis_directory.h"
#include "internal_mtd.h"
#include "updt/state.h"
#include "vlibc/log.h"

namespace {

constexpr uint32_t kEraseChunk = 0x80000;   // bytes per erase request
constexpr int kAttempts = 3;
constexpr size_t kWriteBuffer = 16384;
constexpr size_t kCompareBuffer = 8192;

bool SourcePath(char (&szPath)[256], const UPDT_PATCH_INFO &row)
{
    if (!UPDTMtdFormat(szPath, sizeof szPath, "%s/%s", gszPatchDir, row.file)) {
        ERROR_OP_LINE("path of [%s] too long", row.file);
        return false;
    }
    return true;
}

// Every image to write must be there, not empty and no larger than its partition before the
// first partition is erased: a row that cannot succeed would otherwise be erased three times
// and left blank (and a group update takes no backup to roll back from).
bool ReadyToWrite(const UPDT_PATCH_INFO &row)
{
    if (row.part == nullptr || row.file == nullptr || SzUPDTGetDeviceByName(row.part) == nullptr) {
        ERROR_OP_LINE("fail to get device path");
        return false;
    }
    char szSource[256];
    if (!SourcePath(szSource, row)) {
        return false;
    }
    struct stat st {};
    if (stat(szSource, &st) != 0) {
        ERROR_OP_LINE("image [%s] of [%s] is not in the patch (%m)", szSource, row.part);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ERROR_OP_LINE("image [%s] of [%s] is not a regular file", szSource, row.part);
        return false;
    }
    if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > row.size) {
        ERROR_OP_LINE("image [%s] of %lld bytes does not fit [%s] of %u bytes", szSource,
                      static_cast<long long>(st.st_size), row.part, row.size);
        return false;
    }
    return true;
}

enum class Attempt { Done, Retry, GiveUp };

// Erases the partition in 512 KB requests and the rest in single erase blocks; a failed request
// is logged and the write and the comparison after it decide.
Attempt Erase(const char *szDevice)
{
    mtd_info_user info{};
    if (VEXAMTDGetDeviceInfo(szDevice, &info, sizeof info) != 0) {
        syslog(LOG_ERR, "Failed to get information of the device [%s]!!\n", szDevice);
        return Attempt::GiveUp;
    }
    if (info.erasesize > kEraseChunk || info.erasesize == 0) {
        ERROR_AT_OP("ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!");
        return Attempt::GiveUp;
    }
    const uint32_t rest = info.size % kEraseChunk;
    if (rest % info.erasesize != 0) {
        ERROR_OP("VEXAMTDErasePartition() fail, Erase MTD rest of size fail !!");
        return Attempt::Retry;
    }
    auto eraseRange = [&](uint32_t start, uint32_t length) {
        if (VEXAMTDErasePartitionRange(szDevice, start, length) != 0) {
            ERROR_OP("VEXAMTDErasePartitionRange() %d - %d fail", static_cast<int>(start),
                     static_cast<int>(start + length));
        }
        gProgressDone += 5ull * length;
        UPDTMtdProgressReport();
    };
    const uint32_t whole = info.size - rest;
    for (uint32_t start = 0; start < whole; start += kEraseChunk) {
        eraseRange(start, kEraseChunk);
    }
    for (uint32_t start = whole; start < info.size; start += info.erasesize) {
        eraseRange(start, info.erasesize);
    }
    gEraseProgressBase += 5ull * info.size;
    return Attempt::Done;
}

void GiveUp(const char *szDevice, size_t attempts)
{
    ERROR_AT_OP("Try to Update [%s] %zd counts failed ...", szDevice, attempts);
}

// Places, erases, writes and compares one partition, then rewrites its FIS entry.
int WriteRow(const UPDT_PATCH_INFO &row, uint64_t writtenBefore)
{
    const char *szDevice = SzUPDTGetDeviceByName(row.part);
    if (szDevice == nullptr) {
        ERROR_OP_LINE("fail to get device path");
        return -1;
    }
    if (VEXAMTDModifyPartitionSize(szDevice, row.start, row.size) != 0) {
        ERROR_OP("VEXAMTDModifyPartitionSize() fail");
        return -1;
    }
    char szSource[256];
    if (!SourcePath(szSource, row)) {
        return -1;
    }
    bool written = false;
    for (size_t attempt = 0; attempt < kAttempts && !written; ++attempt) {
        gProgressDone = gEraseProgressBase + 2 * writtenBefore;
        UPDTMtdProgressReport();
        if (VEXAMTDUnlock(szDevice) != 0) {
            ERROR_OP("unlock [%s] fail", szDevice);
            continue;
        }
        ERROR_AT_OP("Try to Erase MTD Partition(%s), [%zd/%d]...", szDevice, attempt, kAttempts);
        const Attempt erased = Erase(szDevice);
        if (erased == Attempt::GiveUp) {
            GiveUp(szDevice, attempt);
            return -1;
        }
        if (erased == Attempt::Retry) {
            continue;
        }
        ERROR_AT_OP("Try to Write MTD Partition(%s), [%zd/%d]...", szDevice, attempt, kAttempts);
        if (UPDTCopyFile(szSource, szDevice, row.datalen, kWriteBuffer) != 0) {
            continue;
        }
        ERROR_AT_OP("Try to Verify MTD Partition(%s), [%zd/%d]...", szDevice, attempt, kAttempts);
        written = UPDTVerifyFile(szSource, szDevice, row.datalen, kCompareBuffer) == 0;
    }
    if (!written) {
        GiveUp(szDevice, kAttempts);
        return -1;
    }
    // The directory's own partition now holds the patch's image: the run's copy of the directory
    // is that image, never the directory it replaced.
    if (std::strcmp(szDevice, gszDevMtdPartition) == 0) {
        UPDTMtdDirectoryRead("UPDTDoPatch");
    }
    // Only an image that compared equal gets its directory entry.
    const VEXA_MTD_FIS_ENTRY entry = UPDTMtdFisEntryMake(row.part, row.start, row.size, row.datalen);
    if (UPDTMtdFisEntryWrite("UPDTDoPatch", entry) != 0) {
        return -1;
    }
    ERROR_OP("Finish updating [%s]", row.part);
    return 0;
}

}  // namespace

int UPDTDoPatch(FIS_DIR_ENTRY *fis, int count)
{
    if (fis == nullptr || count <= 0 || gMtdPatchCount > UPDT_MTD_PATCH_ROWS) {
        ERROR_OP_LINE("parameter error ");
        return -1;
    }
    if (gMtdPatchCount <= 0) {
        return 0;
    }
    bool resize = false;
    for (int i = 0; i < gMtdPatchCount; ++i) {
        resize = resize || grgMtdPatchInfo[i].balance < 0;
    }
    if (resize) {
        ERROR_OP_LINE("NEED RESIZE THE PARTITION");
        if (ErrUPDTAdjustPartitionSize(grgMtdPatchInfo, gMtdPatchCount) != 0) {
            ERROR_OP_LINE("fail to resize");
            return -1;
        }
    }

    uint64_t bytes = 0;
    for (int i = 0; i < gMtdPatchCount; ++i) {
        const UPDT_PATCH_INFO &row = grgMtdPatchInfo[i];
        if (row.fneedupdate == 0) {
            continue;
        }
        if (!ReadyToWrite(row)) {
            return -1;
        }
        bytes += row.datalen;
    }
    gProgressTotal = static_cast<uint64_t>(static_cast<double>(bytes) * 7.7);

    // A later run keeps the backup only for a directory this write (or its rollback) could
    // leave: the marker learns the entries planned, resized ones included, before the first
    // change. Without a backup (a group update) there is no marker to extend.
    if (UPDTMtdMarkerPresent() && !UPDTMtdMarkerSet(__func__, true)) {
        ERROR_OP_LINE("fail to record the planned FIS entries, nothing written");
        return -1;
    }

    // The directory as it stands before the first change: a failed entry rewrite is mended from it.
    UPDTMtdDirectoryRead(__func__);

    // Nothing else writes the progress file while the rows are written.
    const UPDTMtdProgressOnChange onChange;

    uint64_t writtenBefore = 0;
    for (int i = 0; i < gMtdPatchCount; ++i) {
        const UPDT_PATCH_INFO &row = grgMtdPatchInfo[i];
        if (row.fneedupdate == 0) {
            ERROR_OP("skip updating [%s]", row.part != nullptr ? row.part : "(null)");
            continue;
        }
        if (WriteRow(row, writtenBefore) != 0) {
            return -1;
        }
        writtenBefore += row.datalen;
    }
    // Every new image is written and verified: the flash holds a complete set again. A marker kept
    // past this point would make a run after a power cut in the run's later steps (the root
    // archive's placement takes minutes) write the old directory back over the new images; a later
    // rollback marks the backup again before its first erase, and erases nothing when it cannot.
    char szDir[256];
    if (UPDTMtdOwnBackupDir(szDir)) {
        UPDTMtdMarkerClear(__func__, szDir);
    }
    // Every partition that differed from the set of an interrupted update whose backup is gone
    // is among those written and verified: that set is no longer the one to go back to.
    if (const char *szKept = UPDTMtdUnresolved(); szKept != nullptr) {
        ERROR_OP_LINE("the flash holds this run's verified set: the record of the backup [%s] is dropped", szKept);
        UPDTMtdRecordDrop(__func__, szKept);
    }
    return 0;
}
