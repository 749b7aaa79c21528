// The recover patch: the patch's own system files with their list lines, kept under
// "/.vexa/patch" of the system partition.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "analyze.h"
#include "boot_patch.h"
#include "internal_post_action.h"
#include "internal_recover_patch.h"
#include "vexa/disk.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/scoped.h"
#include "vlibc/system.h"
#include "vlibc/tmp_names.h"

namespace {

constexpr char kRecoverRoot[] = "/tmpRoot";
// The recover patch's "/bin/cp" runs name files of the working directory: no change to "/".
constexpr int kCopyFlags = VLIBC_FORK_STDIO_NULL | VLIBC_FORK_CLOSE_LOCK_FILES | VLIBC_FORK_ENV_PATH_ONLY |
                           VLIBC_FORK_SETSID | VLIBC_FORK_PRIORITY_ZERO;
constexpr int kPatchFileRows = 32;


enum class RecoverOutcome { kDone, kFailed, kCopyFailed };

// Estimates whether the recover patch fits the system partition. Only a partition that cannot
// be asked fails; a patch that looks too large is logged and written all the same.
bool EstimateRecoverSpace(const char (*rgszFiles)[64], int count)
{
    struct statfs64 fsInfo {};
    if (statfs64(kRecoverRoot, &fsInfo) != 0) {
        ERROR_AT("failed to statfs %s", kRecoverRoot);
        ERROR_AT("not enough space for backup vexa image.");
        return false;
    }
    int64_t left = static_cast<int64_t>(fsInfo.f_bsize) * static_cast<int64_t>(fsInfo.f_bavail);
    for (int i = 0; i < count; ++i) {
        struct stat64 st {};
        if (stat64(rgszFiles[i], &st) != 0) {
            ERROR_AT("can't stat file %s", rgszFiles[i]);
            return true;
        }
        left -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (left < 0) {
        ERROR_AT("not enough space.");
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

// The recover list: this run's own file in /tmp under a fresh name, so that nothing another user
// put in /tmp stands in its way, and in the sticky /tmp nobody else can write into it, remove or
// swap it before it is copied into the recover patch. Removed when the recover patch is built or
// has failed.
class RecoverList {
public:
    RecoverList() = default;
    RecoverList(const RecoverList &) = delete;
    RecoverList &operator=(const RecoverList &) = delete;
    ~RecoverList()
    {
        if (path_[0] != '\0' && unlink(path_) != 0) {
            ERROR_AT("fail to remove %s (%m)", path_);
        }
    }

    bool Make()
    {
        if (!UPDTFormat(path_, "%s", VLIBC_TMP_RECOVER_LIST_TEMPLATE)) {
            path_[0] = '\0';
            return false;
        }
        const int fd = mkostemp(path_, O_CLOEXEC);
        if (fd < 0) {
            ERROR_AT("cannot create %s (%m)", path_);
            path_[0] = '\0';
            return false;
        }
        file_.reset(fdopen(fd, "w"));
        if (!file_) {
            ERROR_AT("cannot write %s (%m)", path_);
            close(fd);
            return false;
        }
        return true;
    }

    // Appends the lines of the patch's list that describe szName (whatever the spelling of its
    // path). 0, 1 when no line describes it, 2 when a list cannot be read or written.
    int Append(const char *szName)
    {
        // The patch's list may be anything a patch holds; a FIFO there must not hold the run.
        vlibc::UniqueFile list(VLIBCFileOpenRegularStream(UPDT_CKSUM_LIST, VLIBC_OPEN_TRUSTED));
        if (!list) {
            ERROR_AT("cannot read %s of the patch (%m)", UPDT_CKSUM_LIST);
            return 2;
        }
        vlibc::LineBuffer line;
        int found = 0;
        ssize_t length = 0;
        while ((length = line.Next(list.get())) > 0) {
            const std::string_view text(line.p, static_cast<size_t>(length));
            if (!PathNamesFile(PathWord(text), szName)) {
                continue;
            }
            found = 1;
            if (fwrite(text.data(), 1, text.size(), file_.get()) != text.size() ||
                (text.back() != '\n' && fputc('\n', file_.get()) == EOF)) {
                ERROR_AT("cannot append to %s (%m)", path_);
                return 2;
            }
        }
        if (ferror(list.get())) {
            return 2;
        }
        return found ? 0 : 1;
    }

    // Writes out what was appended, before the list is copied.
    bool Close()
    {
        if (fclose(file_.release()) != 0) {
            ERROR_AT("cannot write %s (%m)", path_);
            return false;
        }
        return true;
    }

    const char *Path() const { return path_; }

private:
    char path_[256] = {};
    vlibc::UniqueFile file_;
};

// A name that begins with '-' would be read by cp as an option.
std::string CopySource(const char *szName)
{
    return szName[0] == '-' ? std::string("./") + szName : std::string(szName);
}

// The recover patch is replaced only after a run's placement has finished, so what an interrupted
// run left beside it is cleared: a half-built or unused new one, or the earlier one that had
// already stepped aside. Only a cut between the two renames of a replacement without exchange
// leaves no recover patch at its place: the new one, complete by then, is finished into it, or,
// should it not pass its own check, the earlier one goes back. That one is never set aside: it
// stands at its place whenever a recover patch is replaced.
bool ClearInterruptedRun(const UPDTRecoverPaths &paths, bool fEarlierAside)
{
    // While the earlier recover patch waits aside, no new one takes its place here.
    if (fEarlierAside) {
        return UPDTRecoverRemoveTree(paths.szNew);
    }
    if (!UPDTRecoverExists(paths.szDir) && UPDTRecoverExists(paths.szOld)) {
        if (UPDTRecoverExists(paths.szNew) && VEXABootVerifyPatch(paths.szNew) == 0 &&
            UPDTRecoverRename(paths.szNew, paths.szDir)) {
            ERROR_AT("the new recover patch of an interrupted run is now in %s", paths.szDir);
        } else if (UPDTRecoverRename(paths.szOld, paths.szDir)) {
            ERROR_AT("the earlier recover patch of an interrupted run is back in %s", paths.szDir);
        }
    }
    if (UPDTRecoverExists(paths.szDir) && !UPDTRecoverRemoveTree(paths.szOld)) {
        return false;
    }
    return UPDTRecoverRemoveTree(paths.szNew);
}

// Bytes that the files of a tree take on disk, without following a link; 0 for no tree.
int64_t TreeBytes(const char *szPath)
{
    struct stat64 st {};
    if (lstat64(szPath, &st) != 0) {
        return 0;
    }
    int64_t bytes = static_cast<int64_t>(st.st_blocks) * 512;
    if (!S_ISDIR(st.st_mode)) {
        return bytes;
    }
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir(szPath), closedir);
    if (!dir) {
        return bytes;
    }
    while (const dirent *entry = readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        bytes += TreeBytes((std::string(szPath) + "/" + entry->d_name).c_str());
    }
    return bytes;
}

// Whether the earlier recover patch is set aside on the upgrade volume to make room for the new
// one, or the new one is built beside it. This is a first guess, and safe either way: beside, the
// earlier one never leaves its place; set aside, it comes back whenever the new one does not take
// its place, lack of room included. Beside when both fit in the room left for ordinary use: the
// files to copy, each in whole blocks, with a block for the list and one for the directory. Set
// aside when the earlier one's room with what the partition counts free (root's blocks and those
// the file system keeps for itself included) could hold the new one; when not even that could,
// the copy fails beside the earlier one, which stays.
bool SetAsideForRoom(const char (*rgszFiles)[64], int count, const UPDTRecoverPaths &paths)
{
    struct statfs64 fsInfo {};
    if (statfs64(kRecoverRoot, &fsInfo) != 0 || fsInfo.f_bsize <= 0) {
        return false;
    }
    const int64_t block = static_cast<int64_t>(fsInfo.f_bsize);
    const int64_t freeBytes = block * static_cast<int64_t>(fsInfo.f_bavail);
    const int64_t rootFreeBytes = block * static_cast<int64_t>(fsInfo.f_bfree);
    int64_t need = 2 * block;
    for (int i = 0; i < count; ++i) {
        struct stat64 st {};
        if (stat64(rgszFiles[i], &st) != 0) {
            return false;  // the copy fails on it either way, and the earlier patch stays
        }
        need += (static_cast<int64_t>(st.st_size) + block - 1) / block * block;
    }
    const int64_t earlier = TreeBytes(paths.szDir);
    if (earlier == 0 || need <= freeBytes) {
        if (earlier != 0) {
            ERROR_AT("recover patch built beside the earlier one (%lld bytes needed, %lld free)",
                     static_cast<long long>(need), static_cast<long long>(freeBytes));
        }
        return false;
    }
    if (need > rootFreeBytes + earlier) {
        ERROR_AT("no room for the recover patch even without the earlier one (%lld bytes needed, %lld free, "
                 "%lld in the earlier one): built beside it",
                 static_cast<long long>(need), static_cast<long long>(rootFreeBytes), static_cast<long long>(earlier));
        return false;
    }
    ERROR_AT("no room for the recover patch beside the earlier one (%lld bytes needed, %lld free): the earlier "
             "one is set aside on the upgrade volume first",
             static_cast<long long>(need), static_cast<long long>(freeBytes));
    return true;
}

// Builds the new recover patch at paths.szNew: the listed files and their list.
RecoverOutcome BuildRecoverPatch(const char (*rgszFiles)[64], int count, const UPDTRecoverPaths &paths)
{
    RecoverList list;
    if (!list.Make()) {
        return RecoverOutcome::kCopyFailed;
    }
    for (int i = 0; i < count; ++i) {
        const char *szName = rgszFiles[i];
        const std::string source = CopySource(szName);
        if (VLIBCProcExecl("/bin/cp", kCopyFlags, "-f", source.c_str(), paths.szNew,
                           static_cast<const char *>(nullptr)) != 0) {
            ERROR_AT("fail to backup image files. file(%s), to path(%s)", szName, paths.szNew);
            return RecoverOutcome::kCopyFailed;
        }
        // Only the lines of this very file: a line of another file would make the recover
        // patch fail its own check.
        const int error = list.Append(szName);
        if (error != 0) {
            ERROR_AT("failed to get checksum, file(%s), Error[%d]", szName, error);
            return RecoverOutcome::kCopyFailed;
        }
    }

    // A patch without a listed file has no list to copy: no recover patch of nothing.
    char szTarget[1024];
    if (!list.Close() || count == 0 || !UPDTFormat(szTarget, "%s/%s", paths.szNew, UPDT_CKSUM_LIST) ||
        VLIBCProcExecl("/bin/cp", kCopyFlags, "-af", list.Path(), szTarget, static_cast<const char *>(nullptr)) !=
            0) {
        ERROR_AT("failed to update recover patch checksum");
        return RecoverOutcome::kCopyFailed;
    }

    // What was copied reaches the disk before any name points at it.
    const vlibc::UniqueFd dir(open(paths.szNew, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || syncfs(dir.get()) != 0) {
        const int err = errno;  // of the open or of the sync
        ERROR_AT("failed to sync %s, errno=%d (%s)", paths.szNew, err, strerror(err));
        return RecoverOutcome::kCopyFailed;
    }
    return RecoverOutcome::kDone;
}

RecoverOutcome WriteRecoverPatch(char (*rgszFiles)[64], const UPDTRecoverPaths &paths, UPDTRecoverSwap &swap)
{
    int count = 0;
    if (VLIBCSystemPatchFileGet(".", rgszFiles, kPatchFileRows * 64, &count) < 0) {
        ERROR_AT("fail to get system patch file names");
        return RecoverOutcome::kFailed;
    }

    char szDevice[32] = {};
    VEXADiskSysDevicePathGet(szDevice, sizeof szDevice);
    if (UPDTMountRootPartition(szDevice) != 0) {
        ERROR_AT("fail to mount root partition at %s", kRecoverRoot);
        return RecoverOutcome::kFailed;
    }

    if (!EstimateRecoverSpace(rgszFiles, count)) {
        return RecoverOutcome::kFailed;
    }

    // What an interrupted run set aside is settled first: put back, or dropped once a recover patch
    // stands at its place.
    const UPDTRecoverAside aside = UPDTRecoverAsideSettle(paths);
    if (!ClearInterruptedRun(paths, aside == UPDTRecoverAside::kWaiting)) {
        ERROR_AT("fail to make vexa boot folder (%s).", paths.szNew);
        return RecoverOutcome::kFailed;
    }
    if (aside != UPDTRecoverAside::kUnknown && SetAsideForRoom(rgszFiles, count, paths)) {
        if (UPDTRecoverAsideMake(paths)) {
            swap.fEarlierAside = true;
        } else {
            ERROR_AT("the new recover patch is built beside the earlier one in %s", paths.szDir);
        }
    }
    swap.fParentMade = !UPDTRecoverExists(paths.szParent);
    char szCommand[1024];
    if (!UPDTFormat(szCommand, "/bin/mkdir -p %s", paths.szParent)) {
        return RecoverOutcome::kFailed;
    }
    const int status = VLIBCProcExitCode(system(szCommand));
    if (status != 0) {
        ERROR_AT("fail to create vexa boot folder (%s). WEXITSTATUS()=%d", paths.szParent, status);
        ERROR_AT("fail to make vexa boot folder (%s).", paths.szParent);
        return RecoverOutcome::kFailed;
    }
    // A fresh directory of its own: nothing an earlier run left can slip into the new patch.
    if (mkdir(paths.szNew, 0777) != 0) {
        const int err = errno;
        ERROR_AT("mkdir %s failed, errno=%d (%s)", paths.szNew, err, strerror(err));
        ERROR_AT("fail to make vexa boot folder (%s).", paths.szNew);
        return RecoverOutcome::kFailed;
    }

    const RecoverOutcome outcome = BuildRecoverPatch(rgszFiles, count, paths);
    if (outcome != RecoverOutcome::kDone) {
        UPDTRecoverRemoveTree(paths.szNew);
        return outcome;
    }
    ERROR_AT("successfully backup image for System Migration in path (%s).", paths.szDir);
    return RecoverOutcome::kDone;
}

// Makes a rename in "/.vexa" last over a power cut, before anything that relies on it.
bool SyncParent(const UPDTRecoverPaths &paths)
{
    const vlibc::UniqueFd dir(open(paths.szParent, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || fsync(dir.get()) != 0) {
        const int err = errno;
        ERROR_AT("failed to sync %s, errno=%d (%s)", paths.szParent, err, strerror(err));
        return false;
    }
    return true;
}

// Puts the complete new recover patch at its place: in one step where the file system can exchange
// two names, the earlier one then removed under the new one's building name. Without exchange, the
// earlier one steps aside for the two renames.
bool InstallRecoverPatch(const UPDTRecoverPaths &paths)
{
    if (!UPDTRecoverExists(paths.szDir)) {
        if (!UPDTRecoverRename(paths.szNew, paths.szDir)) {
            return false;
        }
        SyncParent(paths);
        return true;
    }
    if (renameat2(AT_FDCWD, paths.szNew, AT_FDCWD, paths.szDir, RENAME_EXCHANGE) == 0) {
        SyncParent(paths);
        UPDTRecoverRemoveTree(paths.szNew);
        return true;
    }
    const int err = errno;
    if (err != EINVAL && err != ENOSYS) {
        ERROR_AT("exchange of %s and %s failed, errno=%d (%s)", paths.szNew, paths.szDir, err, strerror(err));
        return false;
    }
    if (!UPDTRecoverRename(paths.szDir, paths.szOld)) {
        return false;
    }
    if (!UPDTRecoverRename(paths.szNew, paths.szDir)) {
        UPDTRecoverRename(paths.szOld, paths.szDir);
        return false;
    }
    SyncParent(paths);
    UPDTRecoverRemoveTree(paths.szOld);
    return true;
}

}  // namespace

// Builds the new recover patch beside "/.vexa/patch" of the system partition; the earlier one
// stays at its place until UPDTRecoverPatchSettle. After a failure the system partition is
// unmounted again; after a success it stays mounted until UPDTRecoverPatchSettle.
bool UPDTRecoverPatch(UPDTRecoverSwap *pSwap)
{
    UPDTRecoverPaths paths;
    char rgszFiles[kPatchFileRows][64] = {};
    *pSwap = {};
    if (!UPDTRecoverPathsFormat(paths)) {
        return false;
    }
    UPDTRecoverSwap swap;
    const RecoverOutcome outcome = WriteRecoverPatch(rgszFiles, paths, swap);
    if (outcome == RecoverOutcome::kCopyFailed) {
        ERROR_AT("fail to back up image to %s", paths.szDir);
    }
    if (outcome != RecoverOutcome::kDone) {
        // Set aside for room, the earlier one comes back at once.
        if (swap.fEarlierAside) {
            UPDTRecoverAsideSettle(paths);
        }
        UPDTUmount(kRecoverRoot);
        return false;
    }
    swap.fPending = true;
    *pSwap = swap;
    return true;
}

// Once the placement's result is known: after a placement that finished the new recover patch
// takes the place of the earlier one; otherwise it is removed and the earlier one stays at its
// place, or comes back to it from the upgrade volume where it was set aside for room. False when
// the new one could not be put in place.
bool UPDTRecoverPatchSettle(const UPDTRecoverSwap *pSwap, bool fKeepNew)
{
    if (pSwap == nullptr || !pSwap->fPending) {
        return true;
    }
    UPDTRecoverPaths paths;
    bool installed = false;
    if (UPDTRecoverPathsFormat(paths)) {
        if (fKeepNew && InstallRecoverPatch(paths)) {
            installed = true;
            ERROR_AT("the new recover patch is in %s", paths.szDir);
        } else {
            if (fKeepNew) {
                ERROR_AT("fail to back up image to %s", paths.szDir);
            }
            const bool cleared = UPDTRecoverRemoveTree(paths.szNew);
            if (cleared && !pSwap->fEarlierAside && pSwap->fParentMade && !UPDTRecoverExists(paths.szDir) &&
                rmdir(paths.szParent) != 0) {
                ERROR_AT("rmdir %s failed (%m)", paths.szParent);
            }
        }
        // The earlier one set aside comes back, or its copy goes once the new one is in place.
        UPDTRecoverAsideSettle(paths);
    }
    UPDTUmount(kRecoverRoot);
    return installed;
}

// Settles, before anything else of a run, an earlier recover patch that an interrupted run left
// set aside: whatever this run then does, the system partition holds one recover patch.
void UPDTRecoverPatchFinish()
{
    UPDTRecoverPaths paths;
    if (!UPDTRecoverAsidePending() || !UPDTRecoverPathsFormat(paths)) {
        return;
    }
    char szDevice[32] = {};
    VEXADiskSysDevicePathGet(szDevice, sizeof szDevice);
    if (UPDTMountRootPartition(szDevice) != 0) {
        ERROR_AT("fail to mount root partition at %s", kRecoverRoot);
    } else {
        UPDTRecoverAsideSettle(paths);
    }
    UPDTUmount(kRecoverRoot);
}
