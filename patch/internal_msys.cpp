/*
 * Builds the paths and the dd run that the second flash variant uses: image and backup paths under
 * gszPatchDir, each checked against its buffer by UPDTMtdFormat, and a copy onto an MTD partition
 * run from an argument list.
 */
#include "internal_msys.h"

#include <cstdio>

#include "internal_mtd.h"
#include "updt/state.h"
#include "updt/status.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

bool UPDTMSysRowsUnusable(int count)
{
    // Rows are read by index into the caller's records, so with 5 rows in use a count of 4 is
    // refused.
    return gMtdPatchCount > UPDT_MTD_PATCH_ROWS || count < gMtdPatchCount;
}

bool UPDTMSysImagePath(char *szPath, size_t size, const char *szFile)
{
    if (szFile == nullptr) {
        return false;
    }
    if (gszPatchDir[0] == '\0') {
        // With no patch directory, the bare name resolves against the working directory.
        return UPDTMtdFormat(szPath, size, "%s", szFile);
    }
    return UPDTMtdFormat(szPath, size, "%s/%s", gszPatchDir, szFile);
}

bool UPDTMSysBackupPath(char *szPath, size_t size, const FIS_DIR_ENTRY &record)
{
    const std::string_view name = UPDTMtdRecordName(record);
    return UPDTMtdFormat(szPath, size, "%s/%s/mtd_%.*s", gszPatchDir, UPDT_MTD_BACKUP_DIR,
                         static_cast<int>(name.size()), name.data());
}

int UPDTMSysCopyToPartition(const char *szCommand, const char *szSource, int partition, int64_t blocks)
{
    char szIf[320], szOf[32], szCount[32];
    if (!UPDTMtdFormat(szIf, sizeof szIf, "if=%s", szSource) ||
        !UPDTMtdFormat(szOf, sizeof szOf, "of=/dev/mtd%d", partition) ||
        !UPDTMtdFormat(szCount, sizeof szCount, "count=%lld", static_cast<long long>(blocks))) {
        ERROR_AT("cmd=[%s] does not fit its buffers", szCommand);
        return -1;
    }
    // The child keeps the working directory but none of our descriptors.
    constexpr int kFlags = VLIBC_FORK_STDIO_NULL | VLIBC_FORK_CLOSE_LOCK_FILES | VLIBC_FORK_CLOSE_ALL_FDS;
    // When blocks is negative, a null pointer takes the count's place and ends the argument list
    // early, so dd copies the whole source.
    const int rc = VLIBCProcExecl("/bin/dd", kFlags, szIf, szOf, "bs=16384", blocks >= 0 ? szCount : nullptr,
                                  static_cast<const char *>(nullptr));
    if (rc != 0) {
        // The command runner's own line: log readers look for it whichever way a command ran.
        ERROR_AT("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, szCommand, rc);
        return -1;
    }
    return 0;
}
