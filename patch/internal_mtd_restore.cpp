// Restoring a flash partition from a backup directory: the rollback of a run and the finishing of
// an interrupted one. A backup is restored from only when it is the run's own: root's directory
// that nobody else may write, and files of root's of the partition's size, judged on the
// descriptor that is then read for the comparison.
#include "internal_mtd.h"
#include "updt/record.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <syslog.h>

namespace {

constexpr size_t kPathSize = 256;
constexpr size_t kCompareBuffer = 65536;
constexpr int kAttempts = 3;   // as many as the write gets

// Whether the device reads back as the backup open at fd (read from its start), byte for byte;
// quiet: a difference is the expected answer and is not logged.
bool ReadsAsBackup(const char *szCaller, int fd, const char *szDevice, bool quiet)
{
    UPDTMtdFd device(open(szDevice, O_RDONLY | O_CLOEXEC));
    std::unique_ptr<char[]> saved(new (std::nothrow) char[kCompareBuffer]);
    std::unique_ptr<char[]> flash(new (std::nothrow) char[kCompareBuffer]);
    if (device.get() < 0 || !saved || !flash || lseek(fd, 0, SEEK_SET) != 0) {
        syslog(LOG_ERR, "%s(%d): cannot compare [%s] with its backup (%m)", szCaller, __LINE__, szDevice);
        return false;
    }
    long long offset = 0;
    for (;;) {
        const ssize_t n = UPDTMtdReadUpTo(fd, saved.get(), kCompareBuffer);
        if (n < 0) {
            syslog(LOG_ERR, "%s(%d): read backup of [%s] failed (%m)", szCaller, __LINE__, szDevice);
            return false;
        }
        if (n == 0) {
            return true;
        }
        if (UPDTMtdReadUpTo(device.get(), flash.get(), static_cast<size_t>(n)) != n) {
            syslog(LOG_ERR, "%s(%d): read [%s] at 0x%llX failed (%m)", szCaller, __LINE__, szDevice, offset);
            return false;
        }
        if (std::memcmp(saved.get(), flash.get(), static_cast<size_t>(n)) != 0) {
            if (!quiet) {
                syslog(LOG_ERR, "%s(%d): [%s] differs from its backup in 0x%llX+0x%zX", szCaller, __LINE__, szDevice,
                       offset, static_cast<size_t>(n));
            }
            return false;
        }
        offset += n;
    }
}

}  // namespace

int UPDTMtdPrivateDirOpen(const char *szCaller, const char *szDir)
{
    return UPDTPrivateDirOpen(szCaller, szDir);
}

int UPDTMtdBackupFileOpen(const char *szCaller, int dirFd, const char *szName, uint64_t size)
{
    const int fd = openat(dirFd, szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    bool refused = true;
    if (fd < 0 || fstat(fd, &st) != 0) {
        syslog(LOG_ERR, "%s(%d): no backup [%s] (%m)", szCaller, __LINE__, szName);
    } else if (!S_ISREG(st.st_mode) || st.st_uid != 0) {
        syslog(LOG_ERR, "%s(%d): backup [%s] is not a file of root's (uid %u, mode %06o), not restored from", szCaller,
               __LINE__, szName, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode));
    } else if (static_cast<uint64_t>(st.st_size) != size) {
        syslog(LOG_ERR, "%s(%d): backup [%s] holds %lld bytes, the partition has %llu", szCaller, __LINE__, szName,
               static_cast<long long>(st.st_size), static_cast<unsigned long long>(size));
    } else {
        refused = false;
    }
    if (refused) {
        if (fd >= 0) {
            close(fd);
        }
        return -1;
    }
    return fd;
}


int UPDTMtdRestorePartition(const char *szCaller, const char *szDevice, const FIS_DIR_ENTRY &old, const char *szDir,
                            int dirFd, const char *szName)
{
    char szBackup[kPathSize], szCmd[kPathSize], szIf[kPathSize + 3], szOf[kPathSize + 3];
    if (!UPDTMtdFormat(szBackup, sizeof szBackup, "%s/%s", szDir, szName) ||
        !UPDTMtdFormat(szCmd, sizeof szCmd, "/bin/dd if=\"%s\" of=\"%s\" bs=131072", szBackup, szDevice) ||
        !UPDTMtdFormat(szIf, sizeof szIf, "if=%s", szBackup) || !UPDTMtdFormat(szOf, sizeof szOf, "of=%s", szDevice)) {
        syslog(LOG_ERR, "%s(%d): backup path of [%s] too long", szCaller, __LINE__, szName);
        return -1;
    }
    // Nothing is erased before the backup is known to be whole and ours: a restore that cannot
    // happen would leave the partition blank.
    const UPDTMtdFd backup(UPDTMtdBackupFileOpen(szCaller, dirFd, szName, old.size));
    if (backup.get() < 0) {
        return -1;
    }
    // One refused request or short write must not leave the partition blank or torn: the whole
    // restore is tried again, as the write was.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attempt > 0) {
            syslog(LOG_ERR, "%s:%d(%s) Try to restore [%s] again, [%d/%d]...", __FILE_NAME__, __LINE__, szCaller,
                   szDevice, attempt, kAttempts);
        }
        mtd_info_user info{};
        if (VEXAMTDModifyPartitionSize(szDevice, old.flash_base, old.size) != 0) {
            syslog(LOG_ERR, "%s: VEXAMTDModifyPartitionSize() fail", szCaller);
            continue;
        }
        if (VEXAMTDGetDeviceInfo(szDevice, &info, sizeof info) != 0 || info.size != old.size) {
            syslog(LOG_ERR, "%s(%d): [%s] is not at its old place of 0x%X bytes", szCaller, __LINE__, szDevice, old.size);
            continue;
        }
        // A partition the write never reached, or one already put back, is left alone: erasing it
        // would only put it at risk of a second fault or a power cut.
        if (ReadsAsBackup(szCaller, backup.get(), szDevice, true)) {
            syslog(LOG_ERR, "%s:%d(%s) [%s] reads back as its backup [%s], not rewritten", __FILE_NAME__, __LINE__,
                   szCaller, szDevice, szBackup);
            return 0;
        }
        if (VEXAMTDUnlock(szDevice) != 0) {
            syslog(LOG_ERR, "%s: unlock [%s] fail", szCaller, szDevice);
            continue;
        }
        syslog(LOG_ERR, "%s:%d(%s) VEXAMTDErasePartition(%s)...", __FILE_NAME__, __LINE__, szCaller, szDevice);
        if (VEXAMTDErasePartition(szDevice) != 0) {
            syslog(LOG_ERR, "%s: VEXAMTDErasePartition() fail", szCaller);
            continue;
        }
        syslog(LOG_ERR, "%s(%d): command=[%s]", szCaller, __LINE__, szCmd);
        // The copy reads the backup by its name; the read-back compares with the file judged
        // here, so a file swapped in between is never taken for a restore.
        if (UPDTMtdRun(szCmd, "/bin/dd", szIf, szOf, "bs=131072") == 0 &&
            ReadsAsBackup(szCaller, backup.get(), szDevice, false)) {
            return 0;
        }
    }
    syslog(LOG_ERR, "%s:%d(%s) Try to restore [%s] %d counts failed ...", __FILE_NAME__, __LINE__, szCaller, szDevice,
           kAttempts);
    return -1;
}
