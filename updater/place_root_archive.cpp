// The root archive's placement on the upgrade volume: "hda1.tgz" decompressed there when the
// volume has room for what it holds, else moved there, then given its checksum line.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal_post_action.h"
#include "updt.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/scoped.h"

namespace {

constexpr char kArchive[] = "hda1.tgz";
constexpr char kTar[] = "VexaUpgrade.tar";
constexpr char kTarGz[] = "VexaUpgrade.tar.gz";
constexpr char kXz[] = "/usr/bin/xz";
// Room the volume keeps beyond the extracted sizes before the archive is decompressed (KB).
constexpr int64_t kDecompressReserveKB = 10240;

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
        ERROR_AT("Bad parameters %lld", static_cast<long long>(need));
        return false;
    }
    struct statfs64 fsInfo {};
    if (statfs64(gszUpgradeVolume, &fsInfo) != 0) {
        ERROR_AT("Failed to statfs %s [%m]", gszUpgradeVolume);
        return false;
    }
    const uint64_t freeKB = (static_cast<uint64_t>(fsInfo.f_bsize) * static_cast<uint64_t>(fsInfo.f_bavail)) >> 10;
    // need + 10239 < free, without going past 64 bits for a huge need.
    if (need < static_cast<int64_t>(freeKB) - (kDecompressReserveKB - 1)) {
        return true;
    }
    ERROR_AT("Require %llu KB > free space %llu KB", static_cast<unsigned long long>(need) + kDecompressReserveKB,
             static_cast<unsigned long long>(freeKB));
    return false;
}

// Runs a program from an argument list; its command line is szCommand in the failure line.
bool RunMove(const char *szSource, const char *szTarget, const char *szCommand)
{
    if (VLIBCProcExecl("/bin/mv", 0, "-f", szSource, szTarget, static_cast<const char *>(nullptr)) != 0) {
        ERROR_AT("UPDTExecute(%s) fail.", szCommand);
        return false;
    }
    return true;
}

// The decompression child: "xz -cd SOURCE" writing into TARGET. Never returns.
[[noreturn]] void DecompressChild(const char *szSource, const char *szTarget, const sigset_t &mask)
{
    // The parent blocked SIGCHLD to wait for it; xz gets the mask the run had.
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    // The parent cleared the name: whatever stands there now was put there meanwhile, and is
    // neither written through nor truncated.
    const int fd = open(szTarget, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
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
        ERROR_AT("failed to stat %s, err=%m", szTarget);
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
            ERROR_AT("waitpid(%d) failed, err=%m", static_cast<int>(child));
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
    ERROR_AT("Decompress %s to %s", kArchive, kTar);
    char szCommand[4096];
    if (!UPDTFormat(szCommand, "%s -cd %s > %s", kXz, szSource, szTarget)) {
        return false;
    }
    // SIGCHLD stays blocked while the child runs, so its end is kept pending and the wait below
    // wakes at once instead of sleeping out the rest of a second.
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigset_t mask;
    if (sigprocmask(SIG_BLOCK, &chld, &mask) != 0) {
        ERROR_AT("sigprocmask failed, err=%m");
        return false;
    }
    const pid_t child = VLIBCProcFork();
    if (child < 0) {
        sigprocmask(SIG_SETMASK, &mask, nullptr);
        ERROR_AT("VLIBCProcFork fail[0x%04X %s:%d]", VLIBCErrorCodeGet(),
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
    if (VLIBCProcExitCode(status) != 0) {
        ERROR_AT("UPDTExecute(%s) fail.", szCommand);
        return false;
    }
    return true;
}

}  // namespace

// Puts "hda1.tgz" on the volume, decompressed or moved, with its checksum line. True also when
// the patch holds no archive.
bool UPDTPlaceRootArchive(const UPDT_PATCH_VERSION &patch, int alwaysDecompress)
{
    char szSource[4096];
    char szTar[4096];
    char szTarGz[4096];
    if (!UPDTFormat(szSource, "%s/%s", gszPatchDir, kArchive) || !UPDTFormat(szTar, "%s/%s", gszUpgradeVolume, kTar) ||
        !UPDTFormat(szTarGz, "%s/%s", gszUpgradeVolume, kTarGz)) {
        return false;
    }
    if (access(szSource, F_OK) != 0) {
        return true;
    }
    // xz would wait for ever on a FIFO at the archive's name, and a move would hand the volume
    // something that is no archive: only a regular file is placed.
    {
        const vlibc::UniqueFd archive(VLIBCFileOpenRegular(szSource, VLIBC_OPEN_TRUSTED));
        if (archive.get() < 0) {
            ERROR_AT("%s is not a root archive that can be placed (%m)", szSource);
            return false;
        }
    }

    const char *szFile = nullptr;
    bool moved = false;
    if (ShouldDecompress(patch, alwaysDecompress)) {
        // The archive's name is freed first: neither the decompression writes through a link nor
        // the move puts the archive into a directory; a mount point keeps the name.
        if (!UPDTClearVolumeNameFor(kTar, true, kArchive, "placed") || !Decompress(szSource, szTar, patch)) {
            return false;
        }
        szFile = szTar;
    } else {
        ERROR_AT("Move %s to %s", kArchive, kTarGz);
        char szCommand[4096];
        if (!UPDTFormat(szCommand, "/bin/mv -f %s/%s %s/%s", gszPatchDir, kArchive, gszUpgradeVolume, kTarGz) ||
            !UPDTClearVolumeNameFor(kTarGz, true, kArchive, "placed") || !RunMove(szSource, szTarGz, szCommand)) {
            return false;
        }
        szFile = szTarGz;
        moved = true;
    }

    if (UPDTWriteArchiveChecksum(szFile)) {
        return true;
    }
    ERROR_AT("Failed to write checksum of %s under %s", szFile, gszUpgradeVolume);
    // The moved archive is the patch's only copy: give it back before the volume is cleared.
    if (moved && access(szSource, F_OK) != 0 &&
        VLIBCProcExecl("/bin/mv", 0, "-f", szTarGz, szSource, static_cast<const char *>(nullptr)) != 0) {
        ERROR_AT("fail to move %s back to %s", szTarGz, szSource);
    }
    return false;
}
