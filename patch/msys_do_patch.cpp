// The helpers below log under the name of the operation they serve.
#define UNIT_LOG_OP "UPDTMSysDoPatch"

#include "msys_patch.h"

#include <sys/stat.h>
#include <syslog.h>

#include "internal_msys.h"
#include "internal_mtd.h"
#include "updt/state.h"
#include "updt/status.h"
#include "vlibc/log.h"

namespace {

constexpr size_t kPathSize = 256;

bool Exists(const char *szPath)
{
    struct stat st {};
    return stat(szPath, &st) == 0;
}

const char *PartName(const UPDT_PATCH_INFO &row)
{
    return row.part != nullptr ? row.part : "(null)";
}

// A group update takes no backups: before re-partitioning, every image must come with the patch.
bool GroupImagesPresent()
{
    if (gGroupUpdate == 0) {
        return true;
    }
    for (int i = 0; i < gMtdPatchCount; ++i) {
        const UPDT_PATCH_INFO &row = grgMtdPatchInfo[i];
        char szImage[kPathSize];
        if (!UPDTMSysImagePath(szImage, sizeof szImage, row.file) || !Exists(szImage)) {
            ERROR_OP_LINE("failed to update. [%s] does not exist", row.file != nullptr ? row.file : "(null)");
            return false;
        }
    }
    return true;
}

// An image is written whole into its row's partition, which is never larger than the row says:
// it must be a file with something in it that fits there.
bool ImageFits(const char *szImage, const struct stat &st, const UPDT_PATCH_INFO &row)
{
    if (!S_ISREG(st.st_mode)) {
        ERROR_OP_LINE("image [%s] of [%s] is not a regular file", szImage, PartName(row));
        return false;
    }
    if (st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > row.size) {
        ERROR_OP_LINE("image [%s] of %lld bytes does not fit [%s] of %u bytes", szImage,
                      static_cast<long long>(st.st_size), PartName(row), row.size);
        return false;
    }
    return true;
}

// A backup holds its whole partition as it was (the record's size); anything less would lose
// the rest of the partition when written back.
bool BackupWhole(const FIS_DIR_ENTRY &record, const UPDT_PATCH_INFO &row)
{
    char szBackup[kPathSize];
    struct stat st {};
    if (!UPDTMSysBackupPath(szBackup, sizeof szBackup, record) || stat(szBackup, &st) != 0) {
        ERROR_OP_LINE("failed to update. [%s] does not exist", szBackup);
        return false;
    }
    if (!UPDTMSysBackupIsWhole(st, record)) {
        ERROR_OP_LINE("backup [%s] holds %lld bytes, partition [%s] has %u", szBackup,
                      S_ISREG(st.st_mode) ? static_cast<long long>(st.st_size) : -1LL, PartName(row), record.size);
        return false;
    }
    return true;
}

// Checks, before the device is touched, what every row to write will be written from: its image,
// else its backup. A re-partitioning outside a group update also needs every backup whole, since
// after the format the rollback restores each partition from it.
bool RowsReady(const FIS_DIR_ENTRY *fis, bool writeAll, bool repartition)
{
    for (int i = 0; i < gMtdPatchCount; ++i) {
        const UPDT_PATCH_INFO &row = grgMtdPatchInfo[i];
        const bool written = writeAll || row.fneedupdate != 0;
        char szImage[kPathSize];
        struct stat st {};
        const bool image = UPDTMSysImagePath(szImage, sizeof szImage, row.file) && stat(szImage, &st) == 0;
        if (written && image && !ImageFits(szImage, st, row)) {
            return false;
        }
        const bool backupRead = written && !image;
        const bool backupKept = repartition && gGroupUpdate == 0;
        if ((backupRead || backupKept) && !BackupWhole(fis[i], row)) {
            return false;
        }
    }
    return true;
}

int Repartition(const FIS_DIR_ENTRY *fis, int *pRepartitioned)
{
    ERROR_OP_LINE("NEED RE-PARTITION!!");
    if (!GroupImagesPresent()) {
        return -1;
    }
    // Partitions without a row would be formatted away and never written again.
    if (gMtdPatchCount != UPDT_MSYS_PARTITIONS) {
        ERROR_OP_LINE("re-partitioning needs all %d rows, %d in use", UPDT_MSYS_PARTITIONS, gMtdPatchCount);
        return -1;
    }
    if (ErrUPDTAdjustPartitionSize(grgMtdPatchInfo, gMtdPatchCount) != 0) {
        ERROR_OP_LINE("fail to resize");
        return -1;
    }
    // Re-partitioning empties every partition: whatever cannot be written afterwards (an image
    // that does not fit a fixed row, a missing or short backup) must stop the update now.
    if (!RowsReady(fis, true, true)) {
        return -1;
    }
    uint32_t units[UPDT_MSYS_PARTITIONS];
    for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) {
        units[i] = static_cast<uint32_t>(UPDTMSysUnitsOf(grgMtdPatchInfo[i].size));
    }
    // From the format request on the old layout is gone, even when the partition request then
    // fails: the rollback must re-create it, so the flag is set before the device is touched.
    *pRepartitioned = 1;
    if (UPDTMSysFormat(units, UPDT_MSYS_PARTITIONS) != 0) {
        ERROR_OP_LINE("fail to resize");
        return -1;
    }
    return 0;
}

int WriteRow(int i, const FIS_DIR_ENTRY &record)
{
    const UPDT_PATCH_INFO &row = grgMtdPatchInfo[i];
    char szSource[kPathSize], szCmd[kPathSize];
    int64_t blocks = UPDT_MSYS_COPY_ALL;
    if (!UPDTMSysImagePath(szSource, sizeof szSource, row.file) || !Exists(szSource)) {
        if (!UPDTMSysBackupPath(szSource, sizeof szSource, record)) {
            ERROR_OP_LINE("backup path of [%s] too long", PartName(row));
            return -1;
        }
        // A partition that gave blocks away holds less than its whole backup: only its data goes
        // back, which still fits.
        if (row.nadjust < 0) {
            blocks = row.size / UPDT_MSYS_UNIT_SIZE;
        }
    }
    if (blocks == 0) {
        // It gave every block away (it held no data): there is nothing to copy into it.
        ERROR_OP("[%s] has no room left, nothing to write", PartName(row));
    } else {
        if (!UPDTMtdFormat(szCmd, sizeof szCmd, "/bin/dd if=\"%s\" of=\"/dev/mtd%d\" bs=16384", szSource, i) ||
            (blocks > 0 && !UPDTMtdFormat(szCmd, sizeof szCmd, "/bin/dd if=\"%s\" of=\"/dev/mtd%d\" bs=16384 count=%u",
                                          szSource, i, static_cast<unsigned>(blocks)))) {
            ERROR_OP_LINE("command for [%s] too long", szSource);
            return -1;
        }
        syslog(LOG_ERR, "szCmd=[%s]", szCmd);
        if (UPDTMSysCopyToPartition(szCmd, szSource, i, blocks) != 0) {
            return -1;
        }
    }
    UPDTSetProgress('P', 65 + 5 * i);
    ERROR_OP("Finish updating [%s]", PartName(row));
    return 0;
}

}  // namespace

int UPDTMSysDoPatch(const FIS_DIR_ENTRY *fis, int count, int *pRepartitioned)
{
    if (fis == nullptr || count <= 0 || pRepartitioned == nullptr || UPDTMSysRowsUnusable(count)) {
        ERROR_OP_LINE("parameter error ");
        return -1;
    }
    if (gMtdPatchCount <= 0) {
        return 0;
    }
    bool fits = true;
    for (int i = 0; i < gMtdPatchCount; ++i) {
        fits = fits && grgMtdPatchInfo[i].balance >= 0;
    }
    if (!fits) {
        if (Repartition(fis, pRepartitioned) != 0) {
            return -1;
        }
    } else if (!RowsReady(fis, *pRepartitioned != 0, false)) {
        // Refused before the first write, so no partition is left half rewritten.
        return -1;
    }

    // Once re-partitioned, every partition is empty and every row is written.
    for (int i = 0; i < gMtdPatchCount; ++i) {
        const UPDT_PATCH_INFO &row = grgMtdPatchInfo[i];
        if (*pRepartitioned == 0 && row.fneedupdate == 0) {
            ERROR_OP("skip updating [%s]", PartName(row));
            continue;
        }
        if (WriteRow(i, fis[i]) != 0) {
            return -1;
        }
    }
    return 0;
}
