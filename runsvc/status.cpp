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
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

namespace {

// Lock attempts after the first one, and the pause after each that fails.
constexpr int kLockRetries = 20;
constexpr useconds_t kLockPauseUs = 337;
// Before a status file whose lock stays held is replaced, the lock is tried this many more times,
// each after this pause: about 0.2 s in all, so that a reader that lost the processor while it
// held the lock has it back and lets go first. Still bounded: a holder that never lets go costs
// this once, for the replaced file is one nobody holds.
constexpr int kPatientRetries = 19;
constexpr useconds_t kPatientPauseUs = 10000;
// A status file the updater makes: its own to write, anyone's to read (the user interface does
// not run as root).
constexpr mode_t kStatusFileMode = 0644;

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

// The lock is only tried, never waited for: once, and with retry up to kLockRetries more times,
// the first of them at once and a pause after each that fails.
bool TakeLock(int fd, bool retry)
{
    bool locked = TryLock(fd);
    for (int attempt = 0; retry && attempt < kLockRetries && !locked; ++attempt) {
        locked = TryLock(fd);
        if (!locked) {
            usleep(kLockPauseUs);
        }
    }
    return locked;
}

// The longer, still bounded, wait before a replacement.
bool TakeLockPatiently(int fd)
{
    for (int attempt = 0; attempt < kPatientRetries; ++attempt) {
        usleep(kPatientPauseUs);
        if (TryLock(fd)) {
            return true;
        }
    }
    return false;
}

// With the lock held: the text from the first byte, then the lock let go. pwrite on the
// descriptor goes straight to the file: nothing is left to flush.
int WriteHeld(int fd, const char *szText)
{
    const bool written = WriteAllAt(fd, szText);
    flock(fd, LOCK_UN);
    return written ? UPDT_WRITE_OK : UPDT_WRITE_FAILED;
}

// A status file at its fixed name in world-writable /tmp, and what this process has said of it.
struct StatusFile {
    const char *path;
    const char *what;   // what its lines carry, for the log
    bool replaceLogged = false;
    bool lossLogged = false;
};

StatusFile g_progress{UPDT_PROGRESS_FILE, "progress"};
StatusFile g_message{UPDT_MESSAGE_FILE, "the message"};
StatusFile g_reason{VLIBC_TMP_REASON_FILE, "the pre-check result"};

// Why what stands at a status file's name must not be written in place, or null when it may. Only
// the updater's own regular file with no other name, which nobody else may write, is written
// through: anything else another user put there (their file, a link, a FIFO, a second name of a
// file of root's elsewhere) could show readers what that user chose, or carry the text into a
// file it does not belong in; and into a file others may write (one an earlier release made
// under a lax umask) anyone could write a line of their own after the run's last one, then or
// later through a descriptor kept open.
const char *Unfit(const struct stat &st)
{
    if (!S_ISREG(st.st_mode)) {
        return "it is not a regular file";
    }
    if (st.st_uid != geteuid()) {
        return "it is not the updater's own";
    }
    if (st.st_nlink != 1) {
        return "it has other links";
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return "others may write to it";
    }
    return nullptr;
}

// A rename is kept over a power cut only once its directory is synced. The directory is named
// by the path up to its last slash.
bool SyncDirectoryOf(const char *szPath)
{
    const char *slash = strrchr(szPath, '/');
    char szDir[PATH_MAX];
    int n = 0;
    if (slash == nullptr) {
        n = snprintf(szDir, sizeof(szDir), ".");
    } else if (slash == szPath) {
        n = snprintf(szDir, sizeof(szDir), "/");
    } else {
        n = snprintf(szDir, sizeof(szDir), "%.*s", static_cast<int>(slash - szPath), szPath);
    }
    if (n < 0 || n >= static_cast<int>(sizeof(szDir))) {
        return false;
    }
    const Fd dir(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.get() >= 0 && fsync(dir.get()) == 0;
}

// The text in a new file of the updater's own, made whole beside the name and renamed over it:
// nothing that stood there is written through, nobody else can take the name in between, and
// the name never goes missing, not even at a power cut. The file is complete before anyone can
// open it, so no lock is needed while writing it.
int PlaceNew(const char *szPath, const char *szText)
{
    char szTemp[PATH_MAX];
    const int n = snprintf(szTemp, sizeof(szTemp), "%s.XXXXXX", szPath);
    if (n < 0 || n >= static_cast<int>(sizeof(szTemp))) {
        return UPDT_WRITE_OPEN_FAILED;
    }
    // A fresh name with O_EXCL, mode 0600 until the text is in.
    const Fd fd(mkostemp(szTemp, O_CLOEXEC));
    if (fd.get() < 0) {
        return UPDT_WRITE_OPEN_FAILED;
    }
    int result = UPDT_WRITE_OK;
    if (!WriteAllAt(fd.get(), szText) || fchmod(fd.get(), kStatusFileMode) != 0 || fsync(fd.get()) != 0) {
        result = UPDT_WRITE_FAILED;
    } else if (rename(szTemp, szPath) != 0) {
        result = UPDT_WRITE_OPEN_FAILED;
    }
    if (result != UPDT_WRITE_OK) {
        const vlibc::KeepErrno keep;
        unlink(szTemp);
        return result;
    }
    // Readers see the new text already, but whether it outlives a power cut is in doubt until
    // its directory is synced.
    return SyncDirectoryOf(szPath) ? UPDT_WRITE_OK : UPDT_WRITE_FAILED;
}

// Once per process and file: what was replaced and why.
void ReportReplaced(StatusFile &file, const struct stat &st, const char *szWhy)
{
    if (file.replaceLogged) {
        return;
    }
    file.replaceLogged = true;
    ERROR_AT("replaced %s (uid %u, mode 0%o, %lu links): %s; later replacements are not logged", file.path,
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode),
             static_cast<unsigned long>(st.st_nlink), szWhy);
}

// Another user's entry at the name is moved aside before anything is written there; false (logged)
// when it stays.
bool ClearOthers(StatusFile &file, const struct stat &st)
{
    // Root may move any entry in sticky /tmp, and renaming needs no room.
    char szAside[PATH_MAX];
    if (VLIBCFileMoveAside(file.path, szAside, sizeof(szAside)) != 0) {
        ERROR_AT("cannot move another user's %s at %s aside (%m)", VLIBCFileKindName(st.st_mode), file.path);
        return false;
    }
    const char *szWhy = Unfit(st);
    char szLine[PATH_MAX + 128];
    if (S_ISDIR(st.st_mode)) {
        snprintf(szLine, sizeof(szLine), "it is another user's directory, moved aside to %s", szAside);
    } else {
        snprintf(szLine, sizeof(szLine), "%s, moved aside to %s", szWhy, szAside);
    }
    ReportReplaced(file, st, szLine);
    return true;
}

// The user interface sees nothing new while a write cannot be made; the run says so once
// instead of failing every write silently.
int ReportLost(StatusFile &file, int result)
{
    if (result == UPDT_WRITE_OK || file.lossLogged) {
        return result;
    }
    file.lossLogged = true;
    struct stat st {};
    if (lstat(file.path, &st) == 0 && !S_ISREG(st.st_mode)) {
        ERROR_AT("cannot write %s to %s: something other than a regular file (mode 0%o) stands there", file.what,
                 file.path, static_cast<unsigned>(st.st_mode));
        return result;
    }
    const char *szWhy = result == UPDT_WRITE_OPEN_FAILED ? "it cannot be opened or made" : "the write failed";
    ERROR_AT("cannot write %s to %s: %s (result %d); later failures are not logged", file.what, file.path, szWhy,
             result);
    return result;
}

// Frees the name: the updater's own entry is removed (an unlink needs no room, and no lock matters
// to it); what another user put there steps aside instead, and goes only when even that fails.
// Root's own directory stays. szWhy: logged with a removal, none when null.
bool RemoveName(StatusFile &file, const char *szWhy)
{
    VLIBCFileDetachOthersMount(file.path);
    struct stat st {};
    if (lstat(file.path, &st) != 0) {
        return errno == ENOENT;
    }
    const bool own = st.st_uid == geteuid();
    if (S_ISDIR(st.st_mode) && own) {
        return false;
    }
    if (!own && ClearOthers(file, st)) {
        return true;
    }
    if (S_ISDIR(st.st_mode) ? rmdir(file.path) != 0 : unlink(file.path) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        ERROR_AT("cannot remove %s (%m)", file.path);
        return false;
    }
    if (szWhy != nullptr || !own) {
        ERROR_AT("removed %s (uid %u): %s", file.path, static_cast<unsigned>(st.st_uid),
                 szWhy != nullptr ? szWhy : "it could not be moved aside");
    }
    return true;
}

// A write that could be made neither in place nor by a replacement must not leave an earlier
// line standing: the last one a reader finds could say that a run completed when this one failed.
int RemoveStale(StatusFile &file, int result)
{
    if (result == UPDT_WRITE_OK) {
        return result;
    }
    ReportLost(file, result);
    RemoveName(file, "it could be neither written nor replaced, and its earlier line must not stand for this "
                     "run's");
    return result;
}

// A status file is written in place under its lock, as readers and the other writers of the
// run expect, when it is the updater's own; anything else at the name, or a file whose lock
// stays held past the bounded waits (a read-only descriptor is enough to hold it), is replaced,
// so that the run's last line always reaches the file. Writers of the same run hold the lock only
// for the moment of a write and do not make each other replace the file.
int WriteStatusFile(StatusFile &file, const char *szText)
{
    // A mount another user made at the name hides it from root: detached first, what it covered is
    // then judged like anything else another user put there.
    VLIBCFileDetachOthersMount(file.path);
    struct stat st {};
    if (lstat(file.path, &st) != 0) {
        if (errno != ENOENT) {
            return ReportLost(file, UPDT_WRITE_OPEN_FAILED);
        }
        return RemoveStale(file, PlaceNew(file.path, szText));
    }
    // Another user's entry of any kind steps aside first. Root's own directory stays (no file can
    // be renamed over it), and the write is lost.
    if (st.st_uid != geteuid()) {
        ClearOthers(file, st);
        return RemoveStale(file, PlaceNew(file.path, szText));
    }
    const char *szWhy = Unfit(st);
    if (szWhy == nullptr) {
        const Fd fd(open(file.path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (fd.get() < 0 && errno == ENOENT) {
            return RemoveStale(file, PlaceNew(file.path, szText));
        }
        // What was opened decides, not what the name showed a moment ago.
        if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
            szWhy = "it cannot be opened";
        } else if ((szWhy = Unfit(st)) == nullptr) {
            // The updater itself never reads the file; the user interface does, outside it. A
            // reader that opens the name for every read sees the replacement at its next read; one
            // that kept its descriptor would go on seeing the old file, which is why the lock is
            // waited for a while longer before the file is replaced.
            if (TakeLock(fd.get(), true) || TakeLockPatiently(fd.get())) {
                const int written = WriteHeld(fd.get(), szText);
                if (written == UPDT_WRITE_OK) {
                    return written;
                }
                szWhy = "the write in place failed";
            } else {
                szWhy = "its lock is held by another process";
            }
        }
    }
    const int result = PlaceNew(file.path, szText);
    if (result == UPDT_WRITE_OK) {
        ReportReplaced(file, st, szWhy);
    }
    return RemoveStale(file, result);
}

StatusFile *StatusFileOf(const char *szPath)
{
    for (StatusFile *file : {&g_progress, &g_message, &g_reason}) {
        if (strcmp(file->path, szPath) == 0) {
            return file;
        }
    }
    return nullptr;
}

// A key set in a status file that holds key-value lines: the file's other lines are kept when it
// is the updater's own, nothing is read from anything else at the name.
int SetStatusKey(StatusFile &file, const char *szKey, const char *szText, const char *szFormat)
{
    VLIBCFileDetachOthersMount(file.path);
    struct stat st {};
    if (lstat(file.path, &st) == 0) {
        if (st.st_uid != geteuid()) {
            RemoveName(file, nullptr);
        } else if (const char *szWhy = Unfit(st); szWhy != nullptr && !S_ISDIR(st.st_mode)) {
            // Root's own file that is unfit (a second name of another file, one others may write)
            // is not read from: its name goes, the file it names stays.
            if (unlink(file.path) == 0) {
                ReportReplaced(file, st, szWhy);
            }
        }
    }
    if (VLIBCFileSetKeyValue(file.path, szKey, szText, szFormat) >= 0) {
        return 1;
    }
    // The failure is the caller's to report with the last-error record; nothing here may replace it.
    const int code = VLIBCErrorCodeGet();
    const char *szFile = VLIBCErrorFileGet();
    const int line = VLIBCErrorLineGet();
    RemoveStale(file, UPDT_WRITE_FAILED);
    VLIBCErrorSet(code, szFile, line);
    return -1;
}

}  // namespace

int UPDTWriteFileLocked(const char *szPath, const char *szText, int retry)
{
    if (szPath == nullptr || szText == nullptr) {
        return UPDT_WRITE_OPEN_FAILED;
    }
    // Opened in place (never truncated), created when missing, never for others to write
    // whatever the umask. A planted symbolic link is refused rather than written through.
    const Fd fd(open(szPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kStatusFileMode));
    if (fd.get() < 0) {
        return UPDT_WRITE_OPEN_FAILED;
    }
    // A FIFO, device or socket at the name is not the file the reader expects.
    struct stat st {};
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return UPDT_WRITE_OPEN_FAILED;
    }
    if (!TakeLock(fd.get(), retry != 0)) {
        return UPDT_WRITE_LOCK_FAILED;
    }
    return WriteHeld(fd.get(), szText);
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
    return WriteStatusFile(g_progress, szLine);
}

int UPDTSetStatusKey(const char *szPath, const char *szKey, const char *szText, const char *szFormat)
{
    if (szPath == nullptr) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    StatusFile *file = StatusFileOf(szPath);
    if (file == nullptr) {
        return VLIBCFileSetKeyValue(szPath, szKey, szText, szFormat);
    }
    return SetStatusKey(*file, szKey, szText, szFormat);
}

int UPDTClearStatusFile(const char *szPath)
{
    StatusFile *file = szPath != nullptr ? StatusFileOf(szPath) : nullptr;
    if (file == nullptr) {
        return szPath != nullptr && unlink(szPath) == 0 ? 0 : -1;
    }
    return RemoveName(*file, nullptr) ? 0 : -1;
}

int UPDTSetMessage(const char *szKey, const char *szText)
{
    if (szKey == nullptr || szText == nullptr) {
        return UPDT_WRITE_OPEN_FAILED;
    }
    // The user interface shows at most one buffer's worth: a longer text is cut.
    char szLine[1024];
    snprintf(szLine, sizeof(szLine), "%s=\"%s\"", szKey, szText);
    return WriteStatusFile(g_message, szLine);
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
