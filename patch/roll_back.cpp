// The helpers below log under the name of the operation they serve.
#define UNIT_LOG_OP "UPDTRollBack"

#include "mtd_patch.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "internal_fis_directory.h"
#include "internal_mtd.h"
#include "updt/state.h"
#include "vlibc/log.h"

namespace {

constexpr size_t kPathSize = 256;

// Puts one partition back at its old place with its old bytes and directory entry.
int RestoreRow(int row, const UPDT_PATCH_INFO &info, const FIS_DIR_ENTRY *fis, int count, const char *szDir, int dirFd)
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
    if (UPDTMtdRestorePartition(UNIT_LOG_OP, szDevice, old, szDir, dirFd, ("mtd_" + name).c_str()) != 0) {
        return -1;
    }
    // The directory's own partition holds its backup again: the run's copy is what it holds now.
    if (std::strcmp(szDevice, gszDevMtdPartition) == 0) {
        UPDTMtdDirectoryRead(UNIT_LOG_OP);
    }
    const VEXA_MTD_FIS_ENTRY entry = UPDTMtdFisEntryMake(name, old.flash_base, old.size, old.data_length);
    return UPDTMtdFisEntryWrite(UNIT_LOG_OP, entry, true);
}

}  // namespace

int UPDTRollBack(FIS_DIR_ENTRY *fis, int count)
{
    if (fis == nullptr || count <= 0 || gMtdPatchCount > UPDT_MTD_PATCH_ROWS) {
        ERROR_OP_LINE("parameter error ");
        return -1;
    }
    char szDir[kPathSize];
    if (!UPDTMtdOwnBackupDir(szDir)) {
        ERROR_OP_LINE("backup path in [%s] too long", gszPatchDir);
        return -1;
    }
    // Only the run's own backup is restored from: root's, writable by nobody else.
    const UPDTMtdFd dir(UPDTMtdPrivateDirOpen(__func__, szDir));
    if (dir.get() < 0) {
        ERROR_OP_LINE("no backup of this run's own in [%s] (%m), nothing restored", szDir);
        return -1;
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
        if (row.fneedupdate == 0) {
            ERROR_OP("skip recoverying [%s]", row.part != nullptr ? row.part : "(null)");
            continue;
        }
        if (RestoreRow(i, row, fis, count, szDir, dir.get()) != 0) {
            result = -1;
        }
    }
    if (result == 0) {
        UPDTMtdMarkerClear(__func__, szDir);
    }
    return result;
}
