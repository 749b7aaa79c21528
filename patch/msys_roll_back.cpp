// The helpers below log under the name of the operation they serve.
#define UNIT_LOG_OP "UPDTMSysRollBack"

#include "msys_patch.h"

#include <sys/stat.h>

#include "internal_msys.h"
#include "internal_mtd.h"
#include "updt/state.h"
#include "updt/status.h"
#include "vlibc/log.h"

namespace {

constexpr size_t kPathSize = 256;

int RestoreRow(int i, const FIS_DIR_ENTRY &record)
{
    char szBackup[kPathSize], szCmd[kPathSize];
    const std::string_view name = UPDTMtdRecordName(record);
    if (!UPDTMSysBackupPath(szBackup, sizeof szBackup, record) ||
        !UPDTMtdFormat(szCmd, sizeof szCmd, "/bin/dd if=\"%s/%s/mtd_%.*s\" of=\"/dev/mtd%d\" bs=16384", gszPatchDir,
                       UPDT_MTD_BACKUP_DIR, static_cast<int>(name.size()), name.data(), i)) {
        ERROR_OP_LINE("backup path of [%.*s] too long", static_cast<int>(name.size()), name.data());
        return -1;
    }
    // Only a backup of the whole partition as it was goes back: a short one would leave the
    // partition's tail as the update left it and still be reported restored.
    struct stat st {};
    if (stat(szBackup, &st) != 0 || !UPDTMSysBackupIsWhole(st, record)) {
        ERROR_OP_LINE("backup [%s] is not the whole partition [%.*s] of %u bytes, not restored", szBackup,
                      static_cast<int>(name.size()), name.data(), record.size);
        return -1;
    }
    ERROR_OP_LINE("command=[%s]", szCmd);
    if (UPDTMSysCopyToPartition(szCmd, szBackup, i, UPDT_MSYS_COPY_ALL) != 0) {
        return -1;
    }
    UPDTSetProgress('P', 65 + 5 * i);
    const char *part = grgMtdPatchInfo[i].part;
    ERROR_OP("Finish updating [%s]", part != nullptr ? part : "(null)");
    return 0;
}

}  // namespace

int UPDTMSysRollBack(const FIS_DIR_ENTRY *fis, int count, int repartitioned)
{
    // Re-creating the old layout reads all eight records.
    if (fis == nullptr || count <= 0 || UPDTMSysRowsUnusable(count) ||
        (repartitioned == 1 && count < UPDT_MSYS_PARTITIONS)) {
        ERROR_OP_LINE("parameter error ");
        return -1;
    }
    if (repartitioned == 1) {
        uint32_t units[UPDT_MSYS_PARTITIONS];
        for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) {
            units[i] = static_cast<uint32_t>(UPDTMSysUnitsOf(fis[i].size));
        }
        if (UPDTMSysFormat(units, UPDT_MSYS_PARTITIONS) != 0) {
            ERROR_OP_LINE("fail to resize");
            return -1;
        }
    }
    // A partition that cannot be restored does not stop the others: after a re-format every
    // partition left out would stay blank.
    int result = 0;
    for (int i = 0; i < gMtdPatchCount; ++i) {
        if (RestoreRow(i, fis[i]) != 0) {
            result = -1;
        }
    }
    return result;
}
