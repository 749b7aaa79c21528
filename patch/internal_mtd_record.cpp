// The record of an interrupted flash update: one line naming its backup directory, in a directory
// of root's on the root file system. The marker lives in the interrupted run's patch directory,
// which a run from another patch directory (another volume, another unpacked patch) never looks
// at; this record it finds, and it survives a reboot, which "/tmp" does not.
#include "internal_mtd.h"
#include "vexa/fs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>

namespace {

constexpr const char *kRecordDir = UPDT_MTD_RECORD_DIR;
constexpr const char *kRecordName = UPDT_MTD_RECORD_NAME;
constexpr char kRecordTemporary[] = ".interrupted-flash.new";
constexpr std::string_view kHeader = "updater flash backup 1\n";

// The record's directory, when it is root's, writable by nobody else and reached without a link;
// with make, made first when missing (mode 0755: the record itself is 0600). -1 with errno ENOENT
// (not logged) when missing.
int OpenRecordDir(const char *szCaller, bool make)
{
    // The directories above it are the system's; any missing one is made as the system would.
    if (make && VEXAFSMkdirP(kRecordDir, nullptr, 0, -1, -1, 0755) != 0) {
        syslog(LOG_ERR, "%s(%d): cannot make [%s] (%m)", szCaller, __LINE__, kRecordDir);
        return -1;
    }
    return UPDTMtdPrivateDirOpen(szCaller, kRecordDir);
}

bool SyncDir(const char *szCaller, int dirFd)
{
    if (fsync(dirFd) != 0) {
        syslog(LOG_ERR, "%s(%d): sync of [%s] failed (%m)", szCaller, __LINE__, kRecordDir);
        return false;
    }
    return true;
}

}  // namespace

int UPDTMtdRecordRead(const char *szCaller, char (&szDir)[256])
{
    const UPDTMtdFd dir(OpenRecordDir(szCaller, false));
    if (dir.get() < 0) {
        return errno == ENOENT ? 0 : -1;
    }
    // Judged on the descriptor read: a regular file of root's with one name, never a link or a FIFO.
    const UPDTMtdFd fd(openat(dir.get(), kRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT) {
        return 0;
    }
    struct stat st {};
    char text[512] = {};
    ssize_t n = -1;
    if (fd.get() >= 0 && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 &&
        st.st_size < static_cast<off_t>(sizeof text)) {
        n = UPDTMtdReadUpTo(fd.get(), text, sizeof text - 1);
    }
    const std::string_view record(text, n > 0 ? static_cast<size_t>(n) : 0);
    const std::string_view path = record.substr(std::min(record.size(), kHeader.size()));
    if (!record.starts_with(kHeader) || !path.ends_with('\n') || path.size() < 2 || path.front() != '/' ||
        path.size() > sizeof szDir || path.find('\0') != std::string_view::npos ||
        path.find('\n') != path.size() - 1) {
        syslog(LOG_ERR, "%s(%d): [%s/%s] is not a record this updater wrote (uid %u, mode %06o, %lu links), left as it is",
               szCaller, __LINE__, kRecordDir, kRecordName, static_cast<unsigned>(st.st_uid),
               static_cast<unsigned>(st.st_mode), static_cast<unsigned long>(st.st_nlink));
        return -1;
    }
    std::memcpy(szDir, path.data(), path.size() - 1);
    szDir[path.size() - 1] = '\0';
    return 1;
}

bool UPDTMtdRecordWrite(const char *szCaller, const char *szDir)
{
    const UPDTMtdFd dir(OpenRecordDir(szCaller, true));
    if (dir.get() < 0) {
        syslog(LOG_ERR, "%s(%d): no record of the backup in [%s] can be kept", szCaller, __LINE__, szDir);
        return false;
    }
    std::string text(kHeader);
    text += szDir;
    text += '\n';
    // Whatever stands at the temporary's name goes: the record is made afresh, never through it.
    bool written = unlinkat(dir.get(), kRecordTemporary, 0) == 0 || errno == ENOENT;
    if (written) {
        const UPDTMtdFd fd(openat(dir.get(), kRecordTemporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        written = fd.get() >= 0 && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  fsync(fd.get()) == 0;
    }
    written = written && renameat(dir.get(), kRecordTemporary, dir.get(), kRecordName) == 0;
    if (!written) {
        syslog(LOG_ERR, "%s(%d): fail to write [%s/%s] (%m)", szCaller, __LINE__, kRecordDir, kRecordName);
        unlinkat(dir.get(), kRecordTemporary, 0);
        return false;
    }
    return SyncDir(szCaller, dir.get());
}

bool UPDTMtdRecordDrop(const char *szCaller, const char *szDir)
{
    char szNamed[256];
    if (szDir != nullptr && (UPDTMtdRecordRead(szCaller, szNamed) != 1 || std::strcmp(szNamed, szDir) != 0)) {
        return true;
    }
    const UPDTMtdFd dir(OpenRecordDir(szCaller, false));
    if (dir.get() < 0) {
        return errno == ENOENT;
    }
    if (unlinkat(dir.get(), kRecordName, 0) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        syslog(LOG_ERR, "%s(%d): fail to remove [%s/%s] (%m)", szCaller, __LINE__, kRecordDir, kRecordName);
        return false;
    }
    return SyncDir(szCaller, dir.get());
}
