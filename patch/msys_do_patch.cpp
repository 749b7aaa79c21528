#include "msys_patch.h"

#include <sys/stat.h>
#include <syslog.h>

#include "internal_msys.h"
#include "internal_mtd.h"
#include "updt.h"

namespace {

constexpr size_t kPathSize = 256;

bool Exists(const char *szPath)
{
    struct stat st {};
    return stat(szPath, &st) == 0;
}

// Re-partitioning erases every partition, and every row is then written from its image or its
// backup: each source must be there before the device is touched.
bool SourcesPresent(const FIS_DIR_ENTRY *fis)
{
    for (int i = 0; i < gMtdPatchCount; ++i) {
        const UPDT_PATCH_INFO &row = grgMtdPatchInfo[i];
        char szImage[kPathSize], szBackup[kPathSize];
        const bool image = UPDTMSysImagePath(szImage, sizeof szImage, row.file) && Exists(szImage);
        if (gGroupUpdate != 0 && !image) {
            // A group update takes no backups: every image must come with the patch.
            syslog(LOG_ERR, "%s(%d): failed to update. [%s] does not exist", "UPDTMSysDoPatch", __LINE__,
                   row.file != nullptr ? row.file : "(null)");
            return false;
        }
        if (!image && (!UPDTMSysBackupPath(szBackup, sizeof szBackup, fis[i]) || !Exists(szBackup))) {
            syslog(LOG_ERR, "%s(%d): failed to update. [%s] does not exist", "UPDTMSysDoPatch", __LINE__,
                   szBackup);
            return false;
        }
    }
    return true;
}

int Repartition(const FIS_DIR_ENTRY *fis, int *pRepartitioned)
{
    syslog(LOG_ERR, "%s(%d): NEED RE-PARTITION!!", "UPDTMSysDoPatch", __LINE__);
    if (!SourcesPresent(fis)) {
        return -1;
    }
    // Partitions without a row would be formatted away and never written again.
    if (gMtdPatchCount != UPDT_MSYS_PARTITIONS) {
        syslog(LOG_ERR, "%s(%d): re-partitioning needs all %d rows, %d in use", "UPDTMSysDoPatch", __LINE__,
               UPDT_MSYS_PARTITIONS, gMtdPatchCount);
        return -1;
    }
    if (ErrUPDTAdjustPartitionSize(grgMtdPatchInfo, gMtdPatchCount) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to resize", "UPDTMSysDoPatch", __LINE__);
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
        syslog(LOG_ERR, "%s(%d): fail to resize", "UPDTMSysDoPatch", __LINE__);
        return -1;
    }
    return 0;
}

int WriteRow(int i, const FIS_DIR_ENTRY &record)
{
    const UPDT_PATCH_INFO &row = grgMtdPatchInfo[i];
    char szSource[kPathSize], szCmd[kPathSize];
    uint32_t blocks = 0;
    if (!UPDTMSysImagePath(szSource, sizeof szSource, row.file) || !Exists(szSource)) {
        if (!UPDTMSysBackupPath(szSource, sizeof szSource, record)) {
            syslog(LOG_ERR, "%s(%d): backup path of [%s] too long", "UPDTMSysDoPatch", __LINE__,
                   row.part != nullptr ? row.part : "(null)");
            return -1;
        }
        // A partition that gave blocks away holds less than its whole backup: only its data goes
        // back, which still fits.
        if (row.nadjust < 0) {
            blocks = row.size / UPDT_MSYS_UNIT_SIZE;
        }
    }
    if (!UPDTMtdFormat(szCmd, sizeof szCmd, "/bin/dd if=\"%s\" of=\"/dev/mtd%d\" bs=16384", szSource, i) ||
        (blocks > 0 && !UPDTMtdFormat(szCmd, sizeof szCmd, "/bin/dd if=\"%s\" of=\"/dev/mtd%d\" bs=16384 count=%u",
                                      szSource, i, blocks))) {
        syslog(LOG_ERR, "%s(%d): command for [%s] too long", "UPDTMSysDoPatch", __LINE__, szSource);
        return -1;
    }
    syslog(LOG_ERR, "szCmd=[%s]", szCmd);
    if (UPDTMSysCopyToPartition(szCmd, szSource, i, blocks) != 0) {
        return -1;
    }
    UPDTSetProgress('P', 65 + 5 * i);
    syslog(LOG_ERR, "%s: Finish updating [%s]", "UPDTMSysDoPatch", row.part != nullptr ? row.part : "(null)");
    return 0;
}

}  // namespace

int UPDTMSysDoPatch(const FIS_DIR_ENTRY *fis, int count, int *pRepartitioned)
{
    if (fis == nullptr || count <= 0 || pRepartitioned == nullptr || UPDTMSysRowsUnusable(count)) {
        syslog(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    if (gMtdPatchCount <= 0) {
        return 0;
    }
    bool fits = true;
    for (int i = 0; i < gMtdPatchCount; ++i) {
        fits = fits && grgMtdPatchInfo[i].balance >= 0;
    }
    if (!fits && Repartition(fis, pRepartitioned) != 0) {
        return -1;
    }

    // Once re-partitioned, every partition is empty and every row is written.
    for (int i = 0; i < gMtdPatchCount; ++i) {
        const UPDT_PATCH_INFO &row = grgMtdPatchInfo[i];
        if (*pRepartitioned == 0 && row.fneedupdate == 0) {
            syslog(LOG_ERR, "%s: skip updating [%s]", __func__, row.part != nullptr ? row.part : "(null)");
            continue;
        }
        if (WriteRow(i, fis[i]) != 0) {
            return -1;
        }
    }
    return 0;
}
