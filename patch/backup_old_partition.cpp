// The helpers below log under the name of the operation they serve.
#define UNIT_LOG_OP "UPDTBackupOldPartition"

#include "mtd_patch.h"

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>

#include "internal_mtd.h"
#include "updt/state.h"
#include "updt/status.h"
#include "vlibc/log.h"

namespace {

constexpr size_t kPathSize = 256;

// The backup must hold the whole partition, or a rollback from it would lose the rest.
bool BackupComplete(const char *szDevice, const char *szBackup)
{
    mtd_info_user info{};
    struct stat st {};
    if (VEXAMTDGetDeviceInfo(szDevice, &info, sizeof info) != 0 || stat(szBackup, &st) != 0) {
        ERROR_OP_LINE("cannot check backup [%s] of [%s]", szBackup, szDevice);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) != info.size) {
        ERROR_OP_LINE("backup [%s] holds %lld bytes, [%s] has %u", szBackup, static_cast<long long>(st.st_size),
                      szDevice, info.size);
        return false;
    }
    return true;
}

}  // namespace

int UPDTBackupOldPartition(FIS_DIR_ENTRY *fis, int count)
{
    if (fis == nullptr || count <= 0) {
        ERROR_OP_LINE("parameter error ");
        return -1;
    }
    // A flash that differs from the set of an interrupted update whose backup is gone holds no
    // complete set: a copy of it would only let a rollback put the torn partitions back, and its
    // record would replace the one that still tells what the flash must hold.
    if (const char *szKept = UPDTMtdUnresolved(); szKept != nullptr) {
        ERROR_OP_LINE("no backup taken: the flash holds no complete set (the backup [%s] of an interrupted update is "
                      "gone); the record of it is kept until this run's write is verified", szKept);
        return 0;
    }
    // An interrupted update's rollback was finished before the directory was read: whatever
    // backup stands here is replaced.
    char szDir[kPathSize];
    char szCmd[kPathSize];
    if (!UPDTMtdFormat(szDir, sizeof szDir, "%s/%s", gszPatchDir, UPDT_MTD_BACKUP_DIR) ||
        !UPDTMtdFormat(szCmd, sizeof szCmd, "/bin/rm -rf %s/%s; /bin/mkdir -p %s/%s", gszPatchDir,
                       UPDT_MTD_BACKUP_DIR, gszPatchDir, UPDT_MTD_BACKUP_DIR)) {
        ERROR_OP_LINE("backup path in [%s] too long", gszPatchDir);
        return -1;
    }
    syslog(LOG_ERR, "szCmd=[%s]", szCmd);
    // Programs run from argument lists: the patch directory never passes through a shell.
    if (UPDTMtdRun(szCmd, "/bin/rm", "-rf", szDir) != 0 || UPDTMtdRun(szCmd, "/bin/mkdir", "-p", szDir) != 0) {
        return -1;
    }
    // Root's only, whatever the umask: a rollback restores only from a directory nobody else
    // may write.
    {
        const UPDTMtdFd dir(open(szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.get() < 0 || fchmod(dir.get(), 0700) != 0) {
            ERROR_OP_LINE("fail to make [%s] root's only (%m)", szDir);
            return -1;
        }
    }

    for (int i = 0; i < count; ++i) {
        const std::string name(UPDTMtdRecordName(fis[i]));
        const char *szDevice = SzUPDTGetDeviceByName(name.c_str());
        if (szDevice == nullptr) {
            ERROR_OP_LINE("fail to get device path");
            return -1;
        }
        char szBackup[kPathSize], szIf[kPathSize + 3], szOf[kPathSize + 3];
        if (!UPDTMtdFormat(szCmd, sizeof szCmd, "/bin/dd if=\"%s\" of=\"%s/%s/mtd_%s\" bs=16384", szDevice,
                           gszPatchDir, UPDT_MTD_BACKUP_DIR, name.c_str()) ||
            !UPDTMtdFormat(szBackup, sizeof szBackup, "%s/mtd_%s", szDir, name.c_str())) {
            ERROR_OP_LINE("backup path of [%s] too long", name.c_str());
            return -1;
        }
        UPDTMtdFormat(szIf, sizeof szIf, "if=%s", szDevice);
        UPDTMtdFormat(szOf, sizeof szOf, "of=%s", szBackup);
        ERROR_OP_LINE("command=[%s]", szCmd);
        if (UPDTMtdRun(szCmd, "/bin/dd", szIf, szOf, "bs=16384") != 0 || !BackupComplete(szDevice, szBackup)) {
            return -1;
        }
        UPDTSetProgress('P', 30 + 5 * i);
    }
    // Before the first change to the flash. The write adds the entries it plans before it
    // changes anything.
    return UPDTMtdMarkerSet(__func__, false) ? 0 : -1;
}
