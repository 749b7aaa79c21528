// The post-action of an upgrade run, in the patch directory: the recover patch on the system
// partition, then the root archive with its checksum line and the patch's packages on the
// upgrade volume.
#include "post_action.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <libgen.h>
#include <memory>
#include <string>
#include <string_view>
#include <csignal>
#include <ctime>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "analyze.h"
#include "result_codes.h"
#include "updt.h"
#include "vexa/disk.h"
#include "vlibc/cksum.h"
#include "vlibc/conf.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/proc.h"
#include "vlibc/system.h"

namespace {

constexpr char kRecoverRoot[] = "/tmpRoot";
constexpr char kRecoverSubdir[] = "/.vexa/patch";
constexpr char kListName[] = "checksum.vexa";
constexpr char kArchive[] = "hda1.tgz";
constexpr char kTar[] = "VexaUpgrade.tar";
constexpr char kTarGz[] = "VexaUpgrade.tar.gz";
constexpr char kXz[] = "/usr/bin/xz";
constexpr char kCksum[] = "/usr/bin/cksum";

// The recover patch's "/bin/cp" runs name files of the working directory: no change to "/".
constexpr int kCopyFlags = 0xAB;
constexpr int kPatchFileRows = 32;
// Room the volume keeps beyond the extracted sizes before the archive is decompressed (KB).
constexpr int64_t kDecompressReserveKB = 10240;

// Bounded formatting: false when the text does not fit.
template <size_t N>
__attribute__((format(printf, 2, 3))) bool Format(char (&buffer)[N], const char *szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    const int n = vsnprintf(buffer, N, szFormat, args);
    va_end(args);
    return n >= 0 && static_cast<size_t>(n) < N;
}

// The exit status of a command run through system(); a command ended by a signal or one that
// could not be started did not succeed.
int ShellStatus(int status)
{
    if (status == -1) {
        return 255;
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

struct FileCloser {
    void operator()(FILE *p) const
    {
        const int saved = errno;
        fclose(p);
        errno = saved;
    }
};
using File = std::unique_ptr<FILE, FileCloser>;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

struct PipeCloser {
    void operator()(FILE *p) const { VLIBCProcPclose(p); }
};

// ---- Recover patch -------------------------------------------------------------------------

enum class RecoverOutcome { kDone, kFailed, kCopyFailed };

// Estimates whether the recover patch fits the system partition. Only a partition that cannot
// be asked fails; a patch that looks too large is logged and written all the same.
bool EstimateRecoverSpace(const char (*rgszFiles)[64], int count)
{
    struct statfs64 fsInfo {};
    if (statfs64(kRecoverRoot, &fsInfo) != 0) {
        syslog(LOG_ERR, "%s:%d failed to statfs %s", __FILE_NAME__, __LINE__, kRecoverRoot);
        syslog(LOG_ERR, "%s:%d not enough space for backup vexa image.", __FILE_NAME__, __LINE__);
        return false;
    }
    int64_t left = static_cast<int64_t>(fsInfo.f_bsize) * static_cast<int64_t>(fsInfo.f_bavail);
    for (int i = 0; i < count; ++i) {
        struct stat64 st {};
        if (stat64(rgszFiles[i], &st) != 0) {
            syslog(LOG_ERR, "%s:%d can't stat file %s", __FILE_NAME__, __LINE__, rgszFiles[i]);
            return true;
        }
        left -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (left < 0) {
        syslog(LOG_ERR, "%s:%d not enough space.", __FILE_NAME__, __LINE__);
    }
    return true;
}

// The path word (the third) of a list line, or an empty view when the line has fewer words.
std::string_view PathWord(std::string_view line)
{
    constexpr std::string_view kBlanks = " \t\n";
    size_t pos = 0;
    for (int word = 1;; ++word) {
        pos = line.find_first_not_of(kBlanks, pos);
        if (pos == std::string_view::npos) {
            return {};
        }
        const size_t end = std::min(line.find_first_of(kBlanks, pos), line.size());
        if (word == 3) {
            return line.substr(pos, end - pos);
        }
        pos = end;
    }
}

// A line buffer of getline/getdelim, freed with its scope.
struct LineBuffer {
    char *p = nullptr;
    size_t capacity = 0;
    LineBuffer() = default;
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;
    ~LineBuffer() { std::free(p); }
};

// Whether a list path names the file szName of the list's directory. "." components and
// repeated "/" do not make another file; an absolute path, a ".." component or a path that
// ends in "/" or "." never names a file of the directory.
bool PathNamesFile(std::string_view path, std::string_view name)
{
    if (path.empty() || path.front() == '/' || path.back() == '/') {
        return false;
    }
    std::string normal;
    std::string_view last;
    for (size_t pos = 0; pos <= path.size();) {
        const size_t end = std::min(path.find('/', pos), path.size());
        last = path.substr(pos, end - pos);
        pos = end + 1;
        if (last == "..") {
            return false;
        }
        if (last.empty() || last == ".") {
            continue;
        }
        if (!normal.empty()) {
            normal += '/';
        }
        normal += last;
    }
    return last != "." && normal == name;
}

// Appends the lines of the patch's list that describe szName (whatever the spelling of its path)
// to the recover list. 0, 1 when no line describes it, 2 when a list cannot be read or written.
int AppendListLines(const char *szName, const char *szRecoverList)
{
    // The patch's list may be anything a patch holds; a FIFO there must not hold the run.
    File list(VLIBCFileOpenRegularStream(kListName, 0));
    if (!list) {
        syslog(LOG_ERR, "%s:%d cannot read %s of the patch (%m)", __FILE_NAME__, __LINE__, kListName);
        return 2;
    }
    // The recover list is this run's own file in /tmp: never appended through a planted link.
    const int recoverFd = open(szRecoverList, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0666);
    File recover(recoverFd >= 0 ? fdopen(recoverFd, "a") : nullptr);
    if (!recover) {
        syslog(LOG_ERR, "%s:%d cannot append to %s (%m)", __FILE_NAME__, __LINE__, szRecoverList);
        if (recoverFd >= 0) {
            close(recoverFd);
        }
        return 2;
    }
    LineBuffer line;
    int found = 0;
    ssize_t length = 0;
    while ((length = getline(&line.p, &line.capacity, list.get())) > 0) {
        const std::string_view text(line.p, static_cast<size_t>(length));
        if (!PathNamesFile(PathWord(text), szName)) {
            continue;
        }
        found = 1;
        if (fwrite(text.data(), 1, text.size(), recover.get()) != text.size() ||
            (text.back() != '\n' && fputc('\n', recover.get()) == EOF)) {
            return 2;
        }
    }
    if (ferror(list.get()) || fclose(recover.release()) != 0) {
        return 2;
    }
    return found ? 0 : 1;
}

// A name that begins with '-' would be read by cp as an option.
std::string CopySource(const char *szName)
{
    return szName[0] == '-' ? std::string("./") + szName : std::string(szName);
}

// Where the recover patch is built and where the one it replaces waits while the two change
// places, beside the recover patch itself.
struct RecoverPaths {
    char szDir[1024] = {};
    char szParent[1024] = {};
    char szNew[1024] = {};
    char szOld[1024] = {};
    char szList[256] = {};
};

// rename(2) with its failure logged.
bool Rename(const char *szFrom, const char *szTo)
{
    if (rename(szFrom, szTo) != 0) {
        const int err = errno;
        syslog(LOG_ERR, "%s:%d rename %s to %s failed, errno=%d (%s)", __FILE_NAME__, __LINE__, szFrom, szTo, err,
               strerror(err));
        return false;
    }
    return true;
}

bool Exists(const char *szPath)
{
    struct stat64 st {};
    return lstat64(szPath, &st) == 0;
}

// Removes a directory tree; false when something is left.
bool RemoveTree(const char *szPath)
{
    if (!Exists(szPath)) {
        return true;
    }
    const int status = VLIBCProcExec("/bin/rm", "-rf", szPath, nullptr, nullptr);
    if (status != 0 || Exists(szPath)) {
        syslog(LOG_ERR, "%s:%d fail to clear vexa boot folder (%s). WEXITSTATUS()=%d", __FILE_NAME__, __LINE__,
               szPath, status);
        return false;
    }
    return true;
}

// A run cut off between the two renames of the fallback below left the recover patch only
// under its waiting name: give it its place back before anything is cleared.
void RestoreInterruptedSwap(const RecoverPaths &paths)
{
    if (Exists(paths.szDir) || !Exists(paths.szOld) || !Rename(paths.szOld, paths.szDir)) {
        return;
    }
    syslog(LOG_ERR, "%s:%d restored the recover patch %s left by an interrupted run", __FILE_NAME__, __LINE__,
           paths.szDir);
}

// Puts the complete new recover patch at its place. The earlier one stays at its place until
// the new one takes it, in one step where the file system can exchange the two names.
bool InstallRecoverPatch(const RecoverPaths &paths)
{
    // What was copied reaches the disk before any name points at it.
    const int fd = open(paths.szNew, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || syncfs(fd) != 0) {
        const int err = errno;  // of the open or of the sync
        syslog(LOG_ERR, "%s:%d failed to sync %s, errno=%d (%s)", __FILE_NAME__, __LINE__, paths.szNew, err,
               strerror(err));
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    close(fd);

    if (!Exists(paths.szDir)) {
        return Rename(paths.szNew, paths.szDir);
    }
    if (renameat2(AT_FDCWD, paths.szNew, AT_FDCWD, paths.szDir, RENAME_EXCHANGE) == 0) {
        // The earlier recover patch now has the new one's name; a remainder is cleared next time.
        RemoveTree(paths.szNew);
        return true;
    }
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) {
        syslog(LOG_ERR, "%s:%d exchange of %s and %s failed, errno=%d (%s)", __FILE_NAME__, __LINE__, paths.szNew,
               paths.szDir, err, strerror(err));
        return false;
    }
    // No exchange on this kernel or file system: the earlier patch steps aside for a moment.
    if (!Rename(paths.szDir, paths.szOld)) {
        return false;
    }
    if (!Rename(paths.szNew, paths.szDir)) {
        Rename(paths.szOld, paths.szDir);
        return false;
    }
    RemoveTree(paths.szOld);
    return true;
}

// Builds the new recover patch at paths.szNew: the listed files and their list.
RecoverOutcome BuildRecoverPatch(const char (*rgszFiles)[64], int count, const RecoverPaths &paths)
{
    unlink(paths.szList);
    for (int i = 0; i < count; ++i) {
        const char *szName = rgszFiles[i];
        const std::string source = CopySource(szName);
        if (VLIBCProcExecl("/bin/cp", kCopyFlags, "-f", source.c_str(), paths.szNew,
                           static_cast<const char *>(nullptr)) != 0) {
            syslog(LOG_ERR, "%s:%d fail to backup image files. file(%s), to path(%s)", __FILE_NAME__, __LINE__,
                   szName, paths.szNew);
            return RecoverOutcome::kCopyFailed;
        }
        // Only the lines of this very file: a line of another file would make the recover
        // patch fail its own check.
        const int error = AppendListLines(szName, paths.szList);
        if (error != 0) {
            syslog(LOG_ERR, "%s:%d failed to get checksum, file(%s), Error[%d]", __FILE_NAME__, __LINE__, szName,
                   error);
            return RecoverOutcome::kCopyFailed;
        }
    }

    char szTarget[1024];
    if (!Format(szTarget, "%s/%s", paths.szNew, kListName) ||
        VLIBCProcExecl("/bin/cp", kCopyFlags, "-af", paths.szList, szTarget, static_cast<const char *>(nullptr)) !=
            0) {
        syslog(LOG_ERR, "%s:%d failed to update recover patch checksum", __FILE_NAME__, __LINE__);
        return RecoverOutcome::kCopyFailed;
    }
    return RecoverOutcome::kDone;
}

RecoverOutcome WriteRecoverPatch(char (*rgszFiles)[64], const RecoverPaths &paths)
{
    int count = 0;
    if (VLIBCSystemPatchFileGet(".", rgszFiles, kPatchFileRows * 64, &count) < 0) {
        syslog(LOG_ERR, "%s:%d fail to get system patch file names", __FILE_NAME__, __LINE__);
        return RecoverOutcome::kFailed;
    }

    char szDevice[32] = {};
    VEXADiskSysDevicePathGet(szDevice, sizeof szDevice);
    if (UPDTMountRootPartition(szDevice) != 0) {
        syslog(LOG_ERR, "%s:%d fail to mount root partition at %s", __FILE_NAME__, __LINE__, kRecoverRoot);
        return RecoverOutcome::kFailed;
    }

    if (!EstimateRecoverSpace(rgszFiles, count)) {
        return RecoverOutcome::kFailed;
    }

    // The earlier recover patch stays whole until the new one is complete; only what an earlier
    // run left half-built is cleared.
    RestoreInterruptedSwap(paths);
    if (Exists(paths.szDir)) {
        RemoveTree(paths.szOld);
    }
    if (!RemoveTree(paths.szNew)) {
        syslog(LOG_ERR, "%s:%d fail to make vexa boot folder (%s).", __FILE_NAME__, __LINE__, paths.szNew);
        return RecoverOutcome::kFailed;
    }
    char szCommand[1024];
    if (!Format(szCommand, "/bin/mkdir -p %s", paths.szParent)) {
        return RecoverOutcome::kFailed;
    }
    const int status = ShellStatus(system(szCommand));
    if (status != 0) {
        syslog(LOG_ERR, "%s:%d fail to create vexa boot folder (%s). WEXITSTATUS()=%d", __FILE_NAME__, __LINE__,
               paths.szParent, status);
        syslog(LOG_ERR, "%s:%d fail to make vexa boot folder (%s).", __FILE_NAME__, __LINE__, paths.szParent);
        return RecoverOutcome::kFailed;
    }
    // A fresh directory of its own: nothing an earlier run left can slip into the new patch.
    if (mkdir(paths.szNew, 0777) != 0) {
        const int err = errno;
        syslog(LOG_ERR, "%s:%d mkdir %s failed, errno=%d (%s)", __FILE_NAME__, __LINE__, paths.szNew, err,
               strerror(err));
        syslog(LOG_ERR, "%s:%d fail to make vexa boot folder (%s).", __FILE_NAME__, __LINE__, paths.szNew);
        return RecoverOutcome::kFailed;
    }

    RecoverOutcome outcome = BuildRecoverPatch(rgszFiles, count, paths);
    if (outcome == RecoverOutcome::kDone && !InstallRecoverPatch(paths)) {
        outcome = RecoverOutcome::kCopyFailed;
    }
    if (outcome != RecoverOutcome::kDone) {
        RemoveTree(paths.szNew);
        return outcome;
    }
    syslog(LOG_ERR, "%s:%d successfully backup image for System Migration in path (%s).", __FILE_NAME__, __LINE__,
           paths.szDir);
    return RecoverOutcome::kDone;
}

// Saves the patch's own system files with their list lines under "/.vexa/patch" of the system
// partition, replacing the earlier recover patch only once the new one is complete. The system
// partition is unmounted again on every path.
bool RecoverPatch()
{
    RecoverPaths paths;
    char rgszFiles[kPatchFileRows][64] = {};
    if (!Format(paths.szDir, "%s%s", kRecoverRoot, kRecoverSubdir) ||
        !Format(paths.szNew, "%s.new", paths.szDir) || !Format(paths.szOld, "%s.old", paths.szDir) ||
        !Format(paths.szList, "/tmp/%s.recover", kListName)) {
        return false;
    }
    std::snprintf(paths.szParent, sizeof paths.szParent, "%s", paths.szDir);
    *std::strrchr(paths.szParent, '/') = '\0';
    const RecoverOutcome outcome = WriteRecoverPatch(rgszFiles, paths);
    if (outcome == RecoverOutcome::kCopyFailed) {
        syslog(LOG_ERR, "%s:%d fail to back up image to %s", __FILE_NAME__, __LINE__, paths.szDir);
    }
    UPDTUmount(kRecoverRoot);
    return outcome == RecoverOutcome::kDone;
}

// ---- Root archive --------------------------------------------------------------------------

// The exact sum of the sizes held at the ends of the 64-bit range: the sizes come from the
// patch's "VERSION", so a sum beyond 64 bits stays at the far end instead of wrapping around.
// The 32-bit target has no 128-bit integer: each wrap of the running sum is counted instead.
int64_t SaturatedSum(std::initializer_list<int64_t> values)
{
    int64_t sum = 0;
    int wraps = 0;   // the exact sum is sum + wraps * 2^64
    for (const int64_t v : values) {
        if (__builtin_add_overflow(sum, v, &sum)) {
            wraps += v > 0 ? 1 : -1;
        }
    }
    if (wraps > 0) {
        return INT64_MAX;
    }
    return wraps < 0 ? INT64_MIN : sum;
}

// Whether the archive is decompressed onto the volume rather than moved there.
bool ShouldDecompress(const UPDT_PATCH_VERSION &patch, int alwaysDecompress)
{
    if (alwaysDecompress) {
        return true;
    }
    const int64_t need = SaturatedSum({patch.extractsize, patch.packageextractsize, patch.indexdbextractsize,
                                       patch.vexahdpackimgextractsize});
    if (need <= 0) {
        syslog(LOG_ERR, "%s:%d Bad parameters %lld", __FILE_NAME__, __LINE__, static_cast<long long>(need));
        return false;
    }
    struct statfs64 fsInfo {};
    if (statfs64(gszUpgradeVolume, &fsInfo) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to statfs %s [%m]", __FILE_NAME__, __LINE__, gszUpgradeVolume);
        return false;
    }
    const uint64_t freeKB = (static_cast<uint64_t>(fsInfo.f_bsize) * static_cast<uint64_t>(fsInfo.f_bavail)) >> 10;
    // need + 10239 < free, without going past 64 bits for a huge need.
    if (need < static_cast<int64_t>(freeKB) - (kDecompressReserveKB - 1)) {
        return true;
    }
    syslog(LOG_ERR, "%s:%d Require %llu KB > free space %llu KB", __FILE_NAME__, __LINE__,
           static_cast<unsigned long long>(need) + kDecompressReserveKB, static_cast<unsigned long long>(freeKB));
    return false;
}

// Runs a program from an argument list; its command line is szCommand in the failure line.
bool RunMove(const char *szSource, const char *szTarget, const char *szCommand)
{
    if (VLIBCProcExecl("/bin/mv", 0, "-f", szSource, szTarget, static_cast<const char *>(nullptr)) != 0) {
        syslog(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", __FILE_NAME__, __LINE__, szCommand);
        return false;
    }
    return true;
}

// The decompression child: "xz -cd SOURCE" writing into TARGET. Never returns.
[[noreturn]] void DecompressChild(const char *szSource, const char *szTarget, const sigset_t &mask)
{
    // The parent blocked SIGCHLD to wait for it; xz gets the mask the run had.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    const int fd = open(szTarget, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
        _exit(1);
    }
    if (fd != STDOUT_FILENO) {
        close(fd);
    }
    execl(kXz, kXz, "-cd", szSource, static_cast<char *>(nullptr));
    _exit(1);
}

void ReportDecompressProgress(const char *szTarget, const UPDT_PATCH_VERSION &patch, int64_t &lastSize)
{
    struct stat64 st {};
    if (stat64(szTarget, &st) == 0) {
        lastSize = st.st_size;
    } else if (errno != ENOENT) {
        syslog(LOG_ERR, "%s:%d failed to stat %s, err=%m", __FILE_NAME__, __LINE__, szTarget);
    }
    // Without the archive's extracted size there is no share to report.
    if (patch.extractsize <= 0) {
        return;
    }
    const int64_t share = (lastSize / 1024) * 100 / patch.extractsize;
    // A patch that names far too small a size must not push the value past what an int holds.
    const double value = std::min(static_cast<double>(share) * 0.7, static_cast<double>(INT_MAX));
    UPDTSetProgress('C', static_cast<int>(value));
}

// Waits for the decompressing child, reporting progress once a second while it runs; the
// child's SIGCHLD (blocked by the caller) ends a wait at once. False when waitpid fails.
bool WaitDecompressing(pid_t child, const char *szTarget, const UPDT_PATCH_VERSION &patch, const sigset_t &chld,
                       int &status)
{
    int64_t lastSize = 0;
    timespec nextReport {};
    clock_gettime(CLOCK_MONOTONIC, &nextReport);
    for (;;) {
        const pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child) {
            return true;
        }
        if (done < 0 && errno != EINTR) {
            syslog(LOG_ERR, "%s:%d waitpid(%d) failed, err=%m", __FILE_NAME__, __LINE__, static_cast<int>(child));
            return false;
        }
        timespec now {};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > nextReport.tv_sec ||
            (now.tv_sec == nextReport.tv_sec && now.tv_nsec >= nextReport.tv_nsec)) {
            ReportDecompressProgress(szTarget, patch, lastSize);
            nextReport = now;
            nextReport.tv_sec += 1;
        }
        // Sleep until the next report is due or a child ends, whichever comes first.
        timespec wait {nextReport.tv_sec - now.tv_sec, nextReport.tv_nsec - now.tv_nsec};
        if (wait.tv_nsec < 0) {
            wait.tv_nsec += 1000000000L;
            wait.tv_sec -= 1;
        }
        if (wait.tv_sec < 0) {
            wait = {};
        }
        sigtimedwait(&chld, nullptr, &wait);
    }
}

bool Decompress(const char *szSource, const char *szTarget, const UPDT_PATCH_VERSION &patch)
{
    syslog(LOG_ERR, "%s:%d Decompress %s to %s", __FILE_NAME__, __LINE__, kArchive, kTar);
    char szCommand[4096];
    if (!Format(szCommand, "%s -cd %s > %s", kXz, szSource, szTarget)) {
        return false;
    }
    // SIGCHLD stays blocked while the child runs, so its end is kept pending and the wait below
    // wakes at once instead of sleeping out the rest of a second.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigset_t mask;
    if (sigprocmask(SIG_BLOCK, &chld, &mask) != 0) {
        syslog(LOG_ERR, "%s:%d sigprocmask failed, err=%m", __FILE_NAME__, __LINE__);
        return false;
    }
    const pid_t child = VLIBCProcFork();
    if (child < 0) {
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        syslog(LOG_ERR, "%s:%d VLIBCProcFork fail[0x%04X %s:%d]", __FILE_NAME__, __LINE__, VLIBCErrorCodeGet(),
               VLIBCErrorFileGet() != nullptr ? VLIBCErrorFileGet() : "", VLIBCErrorLineGet());
        return false;
    }
    if (child == 0) {
        DecompressChild(szSource, szTarget, mask);
    }
    int status = 0;
    const bool reaped = WaitDecompressing(child, szTarget, patch, chld, status);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (!reaped) {
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        syslog(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", __FILE_NAME__, __LINE__, szCommand);
        return false;
    }
    return true;
}

// Sample of a file too large for the list operations' 32-bit sizes, taken the same way:
// a random offset, moved back so that four bytes follow it, and the sum of those bytes.
bool LargeSample(const char *szPath, int64_t size, int64_t &offset, int64_t &sum)
{
    offset = static_cast<int64_t>(random()) % size;
    if (offset + 3 >= size) {
        offset = offset >= 4 ? offset - 4 : (size > 3 ? size - 4 : 0);
    }
    const int fd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    unsigned char bytes[4] = {};
    const ssize_t n = pread(fd, bytes, sizeof bytes, offset);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof bytes)) {
        return false;
    }
    sum = bytes[0] + bytes[1] + bytes[2] + bytes[3];
    return true;
}

// The sample position (offset plus size) and byte sum of the archive.
bool Sample(const char *szPath, int64_t &position, int64_t &sum)
{
    struct stat64 st {};
    if (lstat64(szPath, &st) != 0) {
        return false;
    }
    if (st.st_size > INT_MAX) {
        int64_t offset = 0;
        if (!LargeSample(szPath, st.st_size, offset, sum)) {
            return false;
        }
        position = offset + st.st_size;
        return true;
    }
    int offset = -1;
    int byteSum = 0;
    int size = 0;
    if (VLIBCCksumSampleGet(szPath, &offset, &byteSum, &size) != 0) {
        return false;
    }
    position = static_cast<int64_t>(offset) + size;
    sum = byteSum;
    return true;
}

// The last line the checksum program prints for szName (in the working directory); false when
// it cannot be run, prints nothing or fails.
bool CksumLine(const char *szName, std::string &line)
{
    std::unique_ptr<FILE, PipeCloser> pipe(
        VLIBCProcPopen(kCksum, "r", "-o", "3", szName, static_cast<const char *>(nullptr)));
    if (!pipe) {
        syslog(LOG_ERR, "%s:%d cksum popen failed!", __FILE_NAME__, __LINE__);
        return false;
    }
    LineBuffer buffer;
    ssize_t length = 0;
    bool any = false;
    while ((length = getdelim(&buffer.p, &buffer.capacity, '\n', pipe.get())) > 0) {
        std::string_view text(buffer.p, static_cast<size_t>(length));
        if (text.back() == '\n') {
            text.remove_suffix(1);
        }
        line.assign(text);
        any = true;
    }
    const int status = VLIBCProcPclose(pipe.release());
    if (!any || status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        syslog(LOG_ERR, "%s:%d %s -o 3 %s failed, status=%d", __FILE_NAME__, __LINE__, kCksum, szName, status);
        return false;
    }
    return true;
}

// Replaces "checksum.vexa" of the working directory szDir with the one line, through a
// temporary file and a rename: a failed write leaves the former list whole.
bool ReplaceList(const char *szDir, const char *szLine)
{
    char szTemp[256];
    if (!Format(szTemp, "%s.XXXXXX", kListName)) {
        return false;
    }
    const int fd = mkstemp(szTemp);
    if (fd < 0) {
        char szList[256];
        Format(szList, "%s/%s", szDir, kListName);
        syslog(LOG_ERR, "%s:%d Failed to open file %s", __FILE_NAME__, __LINE__, szList);
        return false;
    }
    const size_t length = strlen(szLine);
    bool ok = true;
    int err = 0;
    if (fchmod(fd, 0644) != 0) {
        err = errno;
        ok = false;
    } else {
        ssize_t written = -1;
        do {
            written = write(fd, szLine, length);
        } while (written < 0 && errno == EINTR);
        if (written != static_cast<ssize_t>(length)) {
            err = written < 0 ? errno : ENOSPC;
            syslog(LOG_ERR, "%s:%d writing unequal bytes to file", __FILE_NAME__, __LINE__);
            ok = false;
        }
    }
    if (ok && fsync(fd) != 0) {
        err = errno;
        ok = false;
    }
    if (close(fd) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (ok && rename(szTemp, kListName) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        syslog(LOG_ERR, "%s:%d Failed to write %s, errno=%d (%s)", __FILE_NAME__, __LINE__, kListName, err,
               strerror(err));
        unlink(szTemp);
    }
    return ok;
}

// Writes the one checksum line of szFile into "checksum.vexa" beside it.
bool WriteArchiveChecksum(const char *szFile)
{
    std::unique_ptr<char, FreeDeleter> saved(getcwd(nullptr, 0));
    if (!saved) {
        syslog(LOG_ERR, "%s:%d Failed to getcwd [%m]", __FILE_NAME__, __LINE__);
        return false;
    }
    std::unique_ptr<char, FreeDeleter> dirCopy(strdup(szFile));
    std::unique_ptr<char, FreeDeleter> baseCopy(strdup(szFile));
    if (!dirCopy || !baseCopy) {
        syslog(LOG_ERR, "%s:%d Failed to strdup [%m]", __FILE_NAME__, __LINE__);
        return false;
    }
    char szDir[256];
    char szBase[256];
    if (!Format(szDir, "%s", dirname(dirCopy.get())) || !Format(szBase, "%s", basename(baseCopy.get()))) {
        return false;
    }
    if (chdir(szDir) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to chdir [%m]", __FILE_NAME__, __LINE__);
        return false;
    }

    bool ok = true;
    std::string cksumLine;
    int64_t position = 0;
    int64_t sum = 0;
    char szLine[256];
    // From here on the archive is named relative to its directory.
    if (VLIBCFileIsRegular(szBase) != 1) {
        syslog(LOG_ERR, "%s:%d %s not exists!", __FILE_NAME__, __LINE__, szFile);
        ok = false;
    } else if (!CksumLine(szBase, cksumLine)) {
        ok = false;
    } else if (!Sample(szBase, position, sum)) {
        syslog(LOG_ERR, "%s:%d Failed to calculate checksum of %s", __FILE_NAME__, __LINE__, szFile);
        ok = false;
    } else if (!Format(szLine, "%s %lld %lld\n", cksumLine.c_str(), static_cast<long long>(position),
                       static_cast<long long>(sum))) {
        syslog(LOG_ERR, "%s:%d checksum line of %s is too long", __FILE_NAME__, __LINE__, szFile);
        ok = false;
    } else {
        ok = ReplaceList(szDir, szLine);
    }

    if (chdir(saved.get()) != 0) {
        syslog(LOG_ERR, "%s:%d Failed to chdir back to %s [%m]", __FILE_NAME__, __LINE__, saved.get());
        return false;
    }
    if (ok) {
        syslog(LOG_ERR, "%s:%d checksum of %s is written", __FILE_NAME__, __LINE__, szFile);
    }
    return ok;
}

// Puts "hda1.tgz" on the volume, decompressed or moved, with its checksum line. True also when
// the patch holds no archive.
bool PlaceRootArchive(const UPDT_PATCH_VERSION &patch, int alwaysDecompress)
{
    char szSource[4096];
    char szTar[4096];
    char szTarGz[4096];
    if (!Format(szSource, "%s/%s", gszPatchDir, kArchive) || !Format(szTar, "%s/%s", gszUpgradeVolume, kTar) ||
        !Format(szTarGz, "%s/%s", gszUpgradeVolume, kTarGz)) {
        return false;
    }
    if (access(szSource, F_OK) != 0) {
        return true;
    }

    const char *szFile = nullptr;
    bool moved = false;
    if (ShouldDecompress(patch, alwaysDecompress)) {
        if (!Decompress(szSource, szTar, patch)) {
            return false;
        }
        szFile = szTar;
    } else {
        syslog(LOG_ERR, "%s:%d Move %s to %s", __FILE_NAME__, __LINE__, kArchive, kTarGz);
        char szCommand[4096];
        if (!Format(szCommand, "/bin/mv -f %s/%s %s/%s", gszPatchDir, kArchive, gszUpgradeVolume, kTarGz) ||
            !RunMove(szSource, szTarGz, szCommand)) {
            return false;
        }
        szFile = szTarGz;
        moved = true;
    }

    if (WriteArchiveChecksum(szFile)) {
        return true;
    }
    syslog(LOG_ERR, "%s:%d Failed to write checksum of %s under %s", __FILE_NAME__, __LINE__, szFile,
           gszUpgradeVolume);
    // The moved archive is the patch's only copy: give it back before the volume is cleared.
    if (moved && access(szSource, F_OK) != 0 &&
        VLIBCProcExecl("/bin/mv", 0, "-f", szTarGz, szSource, static_cast<const char *>(nullptr)) != 0) {
        syslog(LOG_ERR, "%s:%d fail to move %s back to %s", __FILE_NAME__, __LINE__, szTarGz, szSource);
    }
    return false;
}

// ---- Packages ------------------------------------------------------------------------------

struct PackageItem {
    const char *szName;    // in the patch directory
    const char *szTarget;  // on the upgrade volume
};

constexpr PackageItem kPackageItems[] = {
    {"packages", "VexaUpgradePackages"},
    {"indexdb.txz", "VexaUpgradeIndexdb.txz"},
    {"vexahdpack_img.txz", "VexaUpgradeVexahdpackImg.txz"},
};

// Removes whatever stands at a target of the move; false when something is still there.
bool ClearTarget(const char *szTarget)
{
    struct stat64 st {};
    if (lstat64(szTarget, &st) != 0) {
        return errno == ENOENT;
    }
    const int status = VLIBCProcExec("/bin/rm", "-rf", szTarget, nullptr, nullptr);
    if (status != 0 || lstat64(szTarget, &st) == 0) {
        syslog(LOG_ERR, "%s:%d remove %s fail [%d]", __FILE_NAME__, __LINE__, szTarget, status);
        return false;
    }
    syslog(LOG_ERR, "%s:%d removed %s of an earlier update", __FILE_NAME__, __LINE__, szTarget);
    return true;
}

// Moves what the patch holds of its packages, index database and image archive; failures are
// logged and the other items still moved.
void MovePackages()
{
    UPDTSetProgress('C', 70);
    for (const PackageItem &item : kPackageItems) {
        char szSource[4096];
        char szTarget[4096];
        if (!Format(szSource, "%s/%s", gszPatchDir, item.szName) ||
            !Format(szTarget, "%s/%s", gszUpgradeVolume, item.szTarget)) {
            syslog(LOG_ERR, "%s:%d mv %s to %s/%s fail.", __FILE_NAME__, __LINE__, item.szName, gszUpgradeVolume,
                   item.szTarget);
            continue;
        }
        if (access(szSource, F_OK) != 0) {
            continue;
        }
        // mv would put the item inside a directory (or the directory a link names) that an
        // earlier run left at the target: whatever stands there goes first.
        if (!ClearTarget(szTarget) ||
            VLIBCProcExecl("/bin/mv", 0, "-f", szSource, szTarget, static_cast<const char *>(nullptr)) != 0) {
            syslog(LOG_ERR, "%s:%d mv %s to %s/%s fail.", __FILE_NAME__, __LINE__, item.szName, gszUpgradeVolume,
                   item.szTarget);
        }
    }
}

}  // namespace

int UPDTPostAction(const UPDT_PATCH_VERSION *patch, int alwaysDecompress)
{
    const UPDT_PATCH_VERSION none{};
    const UPDT_PATCH_VERSION &version = patch != nullptr ? *patch : none;

    if (VLIBCConfIsUsbkelp() != 1 && !RecoverPatch() && VLIBCConfSupportDualHead() == 1) {
        syslog(LOG_ERR, "%s:%d Failed to backup image", __FILE_NAME__, __LINE__);
        return UPDT_RESULT_RECOVER_PATCH;
    }
    if (!PlaceRootArchive(version, alwaysDecompress)) {
        UPDTRemoveUpgradeFiles();
        syslog(LOG_ERR, "%s:%d Fail to move/extract hda1 and packages!!", __FILE_NAME__, __LINE__);
        return UPDT_RESULT_PLACEMENT;
    }
    MovePackages();
    return UPDT_RESULT_OK;
}
