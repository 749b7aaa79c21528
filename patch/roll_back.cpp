// The helpers below log under the name of the operation they serve.
#define UNIT_LOG_OP "UPDTRollBack"

#include "mtd_patch.h"

#include "internal_mtd.h"
#include "updt/state.h"
#include "vlibc/log.h"

int UPDTRollBack(FIS_DIR_ENTRY *fis, int count)
{
    if (fis == nullptr || count <= 0 || gMtdPatchCount > UPDT_MTD_PATCH_ROWS) {
        ERROR_OP_LINE("parameter error ");
        return -1;
    }
    if (const char *szKept = UPDTMtdUnresolved(); szKept != nullptr) {
        ERROR_OP_LINE("no backup of this run's own: the flash held no complete set when it began (the backup [%s] of an "
                      "interrupted update is gone), nothing restored, its record is kept", szKept);
        return -1;
    }
    for (int i = 0; i < gMtdPatchCount; ++i) {
        const UPDT_PATCH_INFO &row = grgMtdPatchInfo[i];
        if (row.fneedupdate == 0) {
            ERROR_OP("skip recoverying [%s]", row.part != nullptr ? row.part : "(null)");
        } else if (GetIdxByName(row.part, fis, count) < 0) {
            ERROR_OP_LINE("get idx of partition %d [%s] fail", i, row.part != nullptr ? row.part : "(null)");
            return -1;
        }
    }
    char szDir[256];
    if (!UPDTMtdOwnBackupDir(szDir)) {
        ERROR_OP_LINE("backup path in [%s] too long", gszPatchDir);
        return -1;
    }
    // Only the run's own backup is restored from: root's, writable by nobody else.
    const UPDTMtdFd dir(UPDTPrivateDirOpen(__func__, szDir));
    if (dir.get() < 0) {
        ERROR_OP_LINE("no backup of this run's own in [%s] (%m), nothing restored", szDir);
        return -1;
    }
    // The rollback changes the flash too: a run cut off in it must find the backup kept, and its
    // record. Without them nothing is erased, since a cut would leave the flash torn and its
    // backup unmarked.
    UPDT_RECORD record;
    const bool recorded = UPDTMtdRecordRead(__func__, record) == 1 && record.dir == szDir;
    if ((!recorded || !UPDTMtdMarkerPresent()) &&
        (!UPDTMtdMarkerSet(__func__, true) || UPDTMtdRecordRead(__func__, record) != 1)) {
        ERROR_OP_LINE("fail to mark the backup in [%s] as the only good copy, nothing restored", gszPatchDir);
        return -1;
    }
    // The same path as the finishing of an interrupted rollback, from the run's own backup: every
    // partition that does not read back as its backup, then the directory whole.
    return UPDTMtdRestoreBackup(__func__, szDir, dir.get(), &record) ? 0 : -1;
}
