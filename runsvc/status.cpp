// Status files that the user interface reads (progress, message), the update log, and the
// shell command runner.

// The log lines keep the unit name that readers of the logs go by.
#define UNIT_LOG_NAME "updater.cpp"

#include "vlibc/scoped.h"
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "updt/status.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

namespace {

// Lock attempts after the first one, and the pause after each that fails.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseUs = 337;

using Fd = vlibc::UniqueFd;

bool TryLock(int fd)
{
    return flock(fd, LOCK_EX | LOCK_NB) == 0;
}

bool WriteAllAt(int fd, const char *szText)
{
    size_t left = strlen(szText);
    off_t offset = 0;
    while (left > 0) {
        const ssize_t n = pwrite(fd, szText + offset, left, offset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        left -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// Before a process's first progress write: a progress file that is not the updater's own was
// put there by another user of world-writable /tmp, who could hold its lock so that every write
// of the run is lost and the file keeps the text they chose ("R:0:", a completed run). It is
// removed and the file made afresh, the updater's own, which nobody else may then remove from
// the sticky directory.
void ClaimProgressFile()
{
    static bool claimed = false;
    if (claimed) {
        return;
    }
    claimed = true;
    struct stat st {};
    if (lstat(UPDT_PROGRESS_FILE, &st) != 0 || st.st_uid == geteuid()) {
        return;
    }
    ERROR_AT("removing %s of uid %u (mode 0%o): the progress file is the updater's own", UPDT_PROGRESS_FILE,
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode));
    if (unlink(UPDT_PROGRESS_FILE) != 0) {
        ERROR_AT("cannot remove %s (%m)", UPDT_PROGRESS_FILE);
        return;
    }
    // Made at once, so that no file of another user can take the name before the first write.
    const Fd made(open(UPDT_PROGRESS_FILE, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666));
    if (made.get() < 0) {
        ERROR_AT("cannot create %s (%m)", UPDT_PROGRESS_FILE);
    }
}

// The user interface sees no progress while a write cannot be made; the run says so once
// instead of failing every write silently.
void ReportProgressLost(int result)
{
    static bool reported = false;
    if (result == UPDT_WRITE_OK || reported) {
        return;
    }
    reported = true;
    struct stat st {};
    if (lstat(UPDT_PROGRESS_FILE, &st) == 0 && !S_ISREG(st.st_mode)) {
        ERROR_AT("cannot write progress to %s: something other than a regular file (mode 0%o) stands there",
                 UPDT_PROGRESS_FILE, static_cast<unsigned>(st.st_mode));
        return;
    }
    const char *szWhy = result == UPDT_WRITE_LOCK_FAILED ? "its lock is held by another process"
                        : result == UPDT_WRITE_OPEN_FAILED ? "it cannot be opened"
                                                           : "the write failed";
    ERROR_AT("cannot write progress to %s: %s (result %d); later failures are not logged", UPDT_PROGRESS_FILE, szWhy,
             result);
}

}  // namespace

int UPDTWriteFileLocked(const char *szPath, const char *szText, int retry)
{
    if (szPath == nullptr || szText == nullptr) {
        return UPDT_WRITE_OPEN_FAILED;
    }
    // Opened in place (never truncated), created when missing. The status files live in
    // world-writable /tmp: a planted symbolic link is refused rather than written through.
    Fd fd(open(szPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        return UPDT_WRITE_OPEN_FAILED;
    }
    // A FIFO, device or socket planted at the name is not the file the reader expects.
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return UPDT_WRITE_OPEN_FAILED;
    }
    bool locked = TryLock(fd.get());
    if (!locked && retry) {
        for (int attempt = 0; attempt < kLockRetries && !locked; ++attempt) {
            locked = TryLock(fd.get());
            if (!locked) {
                usleep(kLockPauseUs);
            }
        }
    }
    if (!locked) {
        return UPDT_WRITE_LOCK_FAILED;
    }
    // pwrite on the descriptor goes straight to the file: nothing is left to flush.
    const bool written = WriteAllAt(fd.get(), szText);
    flock(fd.get(), LOCK_UN);
    return written ? UPDT_WRITE_OK : UPDT_WRITE_FAILED;
}

int UPDTSetProgress(int letter, int value)
{
    if (value >= 100) {
        value = 100;
    }
    char szLine[20];
    const int n = snprintf(szLine, sizeof(szLine), "%c:%d:      ", letter, value);
    if (n < 0 || n >= static_cast<int>(sizeof(szLine))) {
        ERROR_AT("progress value %d does not fit the progress line", value);
        return UPDT_WRITE_FAILED;
    }
    ClaimProgressFile();
    const int result = UPDTWriteFileLocked(UPDT_PROGRESS_FILE, szLine, 1);
    ReportProgressLost(result);
    return result;
}

int UPDTSetMessage(const char *szKey, const char *szText)
{
    if (szKey == nullptr || szText == nullptr) {
        return UPDT_WRITE_OPEN_FAILED;
    }
    // The user interface shows at most one buffer's worth: a longer text is cut.
    char szLine[1024];
    snprintf(szLine, sizeof(szLine), "%s=\"%s\"", szKey, szText);
    return UPDTWriteFileLocked(UPDT_MESSAGE_FILE, szLine, 1);
}

void UPDTLogWrite(const char *szMessage)
{
    if (szMessage == nullptr) {
        return;
    }
    char szStamp[64] = {};
    const time_t now = time(nullptr);
    struct tm local {};
    if (now != static_cast<time_t>(-1) && localtime_r(&now, &local) != nullptr) {
        if (strftime(szStamp, sizeof(szStamp), "%Y/%m/%d %H:%M:%S", &local) == 0) {
            szStamp[0] = '\0';
        }
    }
    std::string line;
    try {
        line.reserve(strlen(szStamp) + 1 + strlen(szMessage));
        line.append(szStamp).append("\t").append(szMessage);
    } catch (const std::bad_alloc &) {
        return;
    }
    VLIBCErrorLogSet(UPDT_LOG_FILE, line.c_str());
}

int UPDTExecute(const char *szCommand)
{
    if (szCommand == nullptr) {
        return -1;
    }
    const int status = system(szCommand);
    const int exitCode = VLIBCProcExitCode(status);
    if (exitCode == 0) {
        return 0;
    }
    const int line = __LINE__;
    // A command that a signal ended did not complete: that is a failure, not a success.
    if (status != -1 && WIFSIGNALED(status)) {
        syslog(LOG_ERR, "%s:%d %s(%d): cmd=[%s] was ended by signal %d", UNIT_LOG_NAME, line, "UPDTExecute", line,
               szCommand, WTERMSIG(status));
    } else {
        syslog(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", UNIT_LOG_NAME, line, "UPDTExecute",
               line, szCommand, status == -1 ? -1 : exitCode);
    }
    return -1;
}
