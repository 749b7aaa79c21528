// The earlier recover patch set aside on the upgrade volume while the new one takes its room on the
// system partition, and put back from there wherever the new one does not take its place. A record
// of the run's own (updt/record.h) names the copy aside with the size and digest of every file, so
// that any later run, from whatever patch directory, finds it and judges it before it trusts it.
//
// The order keeps one whole earlier recover patch somewhere at every moment: copied aside, synced
// and read back, recorded, and only then taken from its place, in one rename; whatever stands at the
// recover patch's own name is always whole. It comes back under a name of its own and takes its
// place by one rename, and the copy aside and the record go only once a recover patch stands there.
#include "internal_recover_patch.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <string>
#include <sys/stat.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "updt/record.h"
#include "updt/state.h"
#include "vlibc/log.h"
#include "vlibc/scoped.h"

namespace {

constexpr char kCaller[] = "UPDTRecoverPatch";
constexpr char kRecordName[] = "interrupted-recover-patch";
// Beside the patch directory, under a fresh name of random letters: nothing another user put
// there is ever taken.
constexpr char kAsidePrefix[] = ".recover-patch.";
constexpr size_t kAsideSuffix = 8;

using Items = std::vector<UPDT_RECORD_ITEM>;

// Makes a rename or removal in szDir last over a power cut.
bool SyncDir(const char *szDir)
{
    const vlibc::UniqueFd dir(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) {
        ERROR_AT("cannot open %s to sync it (%m)", szDir);
        return false;
    }
    return UPDTSyncDir(kCaller, dir.get(), szDir);
}

// The names in a directory, without "." and "..". False (logged) when it cannot be read, or when
// regularOnly and an entry is anything but a regular file (a link, a directory, a FIFO...).
bool ListNames(int dirFd, const char *szDir, bool regularOnly, std::vector<std::string> &names)
{
    const int fd = dup(dirFd);
    vlibc::UniqueDir dir(fd >= 0 ? fdopendir(fd) : nullptr);
    if (!dir) {
        ERROR_AT("cannot list %s (%m)", szDir);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    rewinddir(dir.get());
    names.clear();
    errno = 0;
    while (const dirent *entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        struct stat st {};
        if (regularOnly && (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))) {
            ERROR_AT("%s/%s is not a regular file: the recover patch cannot be set aside", szDir, name.c_str());
            return false;
        }
        names.push_back(name);
        errno = 0;
    }
    if (errno != 0) {
        ERROR_AT("cannot list %s (%m)", szDir);
        return false;
    }
    return true;
}

// A file aside is trusted only as this updater left it: root's, one name, nobody else may write it.
bool OwnFile(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Reads a whole open file into the digest; false (logged) on a read error.
bool DigestFd(int fd, const char *szDir, const char *szName, UPDT_RECORD_ITEM &item)
{
    std::array<char, 64 * 1024> buffer;
    item.size = 0;
    item.digest = UPDT_RECORD_DIGEST_SEED;
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ERROR_AT("cannot read %s/%s (%m)", szDir, szName);
            return false;
        }
        if (n == 0) {
            return true;
        }
        item.size += static_cast<std::uint64_t>(n);
        item.digest = UPDTRecordDigest(item.digest, buffer.data(), static_cast<size_t>(n));
    }
}

bool WriteAll(int fd, const char *p, size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Copies the file szName of fromDir into a new file of toDir with the source's permission bits
// (without write for group and others), and syncs it; item gets the name, size and digest of what
// was read. With expect, the source must be a file as this updater leaves one aside, and exactly
// the one recorded. False (logged, naming both
// places and the errno) on any failure; what was begun of the copy is removed.
bool CopyFile(int fromDir, const char *szFrom, int toDir, const char *szTo, const char *szName,
              const UPDT_RECORD_ITEM *expect, UPDT_RECORD_ITEM &item)
{
    const vlibc::UniqueFd in(openat(fromDir, szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (in.get() < 0 || fstat(in.get(), &st) != 0) {
        ERROR_AT("cannot open %s/%s (%m)", szFrom, szName);
        return false;
    }
    if (!S_ISREG(st.st_mode) || (expect != nullptr && !OwnFile(st))) {
        ERROR_AT("%s/%s is not a file this updater left (uid %u, mode %06o, %lu links), not copied", szFrom, szName,
                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode),
                 static_cast<unsigned long>(st.st_nlink));
        return false;
    }
    const vlibc::UniqueFd out(openat(toDir, szName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) {
        const int err = errno;
        ERROR_AT("cannot create %s/%s, errno=%d (%s)", szTo, szName, err, strerror(err));
        return false;
    }
    item = UPDT_RECORD_ITEM{szName, 0, 0, UPDT_RECORD_DIGEST_SEED};
    std::array<char, 64 * 1024> buffer;
    int err = 0;
    for (;;) {
        const ssize_t n = read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            err = errno;
            ERROR_AT("cannot read %s/%s, errno=%d (%s)", szFrom, szName, err, strerror(err));
            break;
        }
        if (n == 0) {
            break;
        }
        item.size += static_cast<std::uint64_t>(n);
        item.digest = UPDTRecordDigest(item.digest, buffer.data(), static_cast<size_t>(n));
        if (!WriteAll(out.get(), buffer.data(), static_cast<size_t>(n))) {
            err = errno != 0 ? errno : EIO;
            ERROR_AT("cannot write %s/%s, errno=%d (%s)", szTo, szName, err, strerror(err));
            break;
        }
    }
    if (err == 0 && expect != nullptr && (item.size != expect->size || item.digest != expect->digest)) {
        err = EBADMSG;
        ERROR_AT("%s/%s is not the file recorded (%llu bytes, digest %016llx; recorded %llu, %016llx)", szFrom,
                 szName, static_cast<unsigned long long>(item.size), static_cast<unsigned long long>(item.digest),
                 static_cast<unsigned long long>(expect->size), static_cast<unsigned long long>(expect->digest));
    }
    // Nobody else may write a copy this updater trusts later.
    if (err == 0 && (fchmod(out.get(), st.st_mode & 0755) != 0 || fsync(out.get()) != 0)) {
        err = errno;
        ERROR_AT("cannot sync %s/%s, errno=%d (%s)", szTo, szName, err, strerror(err));
    }
    if (err != 0) {
        if (unlinkat(toDir, szName, 0) != 0) {
            ERROR_AT("cannot remove %s/%s (%m)", szTo, szName);
        }
        return false;
    }
    return true;
}

// Whether a directory holds exactly the recorded files, read back whole; with fromVolume, each must
// also be a file as this updater leaves one aside.
bool Holds(int dirFd, const char *szDir, const Items &items, bool fromVolume)
{
    std::vector<std::string> names;
    if (!ListNames(dirFd, szDir, true, names) || names.size() != items.size()) {
        ERROR_AT("%s does not hold the %zu files recorded", szDir, items.size());
        return false;
    }
    for (const UPDT_RECORD_ITEM &expect : items) {
        const vlibc::UniqueFd fd(
            openat(dirFd, expect.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat st {};
        UPDT_RECORD_ITEM read;
        if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || (fromVolume && !OwnFile(st)) ||
            !DigestFd(fd.get(), szDir, expect.name.c_str(), read) || read.size != expect.size ||
            read.digest != expect.digest) {
            ERROR_AT("%s/%s is not the file recorded", szDir, expect.name.c_str());
            return false;
        }
    }
    return true;
}

// Removes a copy aside: the files in it and the directory, never through a link, and only when it is
// root's and nobody else may write into it. True when nothing of it is left.
bool RemoveAside(const char *szAside)
{
    const vlibc::UniqueFd dir(UPDTPrivateDirOpen(kCaller, szAside));
    if (dir.get() < 0) {
        if (errno != ENOENT) {
            ERROR_AT("%s is not the copy this updater set aside: left as it is", szAside);
        }
        return errno == ENOENT;
    }
    std::vector<std::string> names;
    bool removed = ListNames(dir.get(), szAside, false, names);
    for (const std::string &name : names) {
        if (unlinkat(dir.get(), name.c_str(), 0) != 0) {
            ERROR_AT("cannot remove %s/%s (%m)", szAside, name.c_str());
            removed = false;
        }
    }
    if (removed && rmdir(szAside) != 0) {
        ERROR_AT("cannot remove %s (%m)", szAside);
        removed = false;
    }
    return removed;
}

// The directory above the patch directory, where the copy goes.
bool AsideParent(char (&szParent)[UPDT_PATCH_DIR_SIZE])
{
    std::snprintf(szParent, sizeof szParent, "%s", gszPatchDir);
    char *slash = std::strrchr(szParent, '/');
    if (szParent[0] != '/' || slash == nullptr) {
        ERROR_AT("the patch directory [%s] is not an absolute path: nothing is set aside", gszPatchDir);
        return false;
    }
    slash[slash == szParent ? 1 : 0] = '\0';
    return true;
}

// Whether the copy may wait in szParent: a file system other than the system partition's (szSystem
// lies on it: its room is what is to be gained) that keeps what it holds over a power cut.
bool KeepsTheCopy(const char *szParent, const char *szSystem)
{
    struct statfs fsInfo {};
    struct stat volume {};
    struct stat system {};
    if (statfs(szParent, &fsInfo) != 0 || stat(szParent, &volume) != 0 || stat(szSystem, &system) != 0) {
        ERROR_AT("cannot look at %s (%m): the earlier recover patch is not set aside", szParent);
        return false;
    }
    // The magic numbers are 32 bits wide whatever the width of f_type.
    const auto type = static_cast<std::uint32_t>(fsInfo.f_type);
    if (type == static_cast<std::uint32_t>(TMPFS_MAGIC) || type == static_cast<std::uint32_t>(RAMFS_MAGIC)) {
        ERROR_AT("%s does not keep its files over a power cut: the earlier recover patch is not set aside there",
                 szParent);
        return false;
    }
    if (volume.st_dev == system.st_dev) {
        ERROR_AT("%s lies on the system partition: setting the earlier recover patch aside there makes no room",
                 szParent);
        return false;
    }
    return true;
}

// A fresh name for the copy in szParent: "<szParent>/.recover-patch." and random letters.
template <size_t N>
bool AsideName(const char *szParent, char (&szAside)[N])
{
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char random[kAsideSuffix];
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        ERROR_AT("no random name for a directory in %s (%m)", szParent);
        return false;
    }
    char suffix[kAsideSuffix + 1] = {};
    for (size_t i = 0; i < kAsideSuffix; ++i) {
        suffix[i] = kLetters[random[i] % (sizeof kLetters - 1)];
    }
    const int n = std::snprintf(szAside, N, "%s%s%s%s", szParent, std::strcmp(szParent, "/") == 0 ? "" : "/",
                                kAsidePrefix, suffix);
    return n > 0 && static_cast<size_t>(n) < N;
}

// Puts the earlier recover patch back at its place, from where it stepped aside on the system
// partition when it is still whole there, else from the copy on the volume. The new one, which is
// not in place, goes first: it holds the room the earlier one needs.
bool PutBack(const UPDTRecoverPaths &paths, const UPDT_RECORD &record)
{
    if (!UPDTRecoverRemoveTree(paths.szNew) || !UPDTRecoverRemoveTree(paths.szBack)) {
        ERROR_AT("the earlier recover patch waits in %s: no room was made for it in %s", record.dir.c_str(),
                 paths.szDir);
        return false;
    }
    if (UPDTRecoverExists(paths.szOld)) {
        const vlibc::UniqueFd old(open(paths.szOld, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (old.get() >= 0 && Holds(old.get(), paths.szOld, record.items, false) &&
            UPDTRecoverRename(paths.szOld, paths.szDir)) {
            SyncDir(paths.szParent);
            ERROR_AT("the earlier recover patch is back in %s", paths.szDir);
            return true;
        }
        if (!UPDTRecoverRemoveTree(paths.szOld)) {
            return false;
        }
    }

    const vlibc::UniqueFd aside(UPDTPrivateDirOpen(kCaller, record.dir.c_str()));
    if (aside.get() < 0) {
        ERROR_AT("the earlier recover patch waits in %s, which cannot be reached: none is in %s for now",
                 record.dir.c_str(), paths.szDir);
        return false;
    }
    if ((mkdir(paths.szParent, 0755) != 0 && errno != EEXIST) || mkdir(paths.szBack, 0755) != 0) {
        const int err = errno;
        ERROR_AT("cannot make %s, errno=%d (%s)", paths.szBack, err, strerror(err));
        return false;
    }
    const vlibc::UniqueFd back(open(paths.szBack, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool copied = back.get() >= 0;
    for (size_t i = 0; copied && i < record.items.size(); ++i) {
        UPDT_RECORD_ITEM item;
        copied = CopyFile(aside.get(), record.dir.c_str(), back.get(), paths.szBack, record.items[i].name.c_str(),
                          &record.items[i], item);
    }
    copied = copied && UPDTSyncDir(kCaller, back.get(), paths.szBack) &&
             Holds(back.get(), paths.szBack, record.items, false) && UPDTRecoverRename(paths.szBack, paths.szDir);
    if (!copied) {
        UPDTRecoverRemoveTree(paths.szBack);
        ERROR_AT("the earlier recover patch waits in %s: it could not be put back in %s", record.dir.c_str(),
                 paths.szDir);
        return false;
    }
    SyncDir(paths.szParent);
    ERROR_AT("the earlier recover patch is back in %s from %s", paths.szDir, record.dir.c_str());
    return true;
}

}  // namespace

bool UPDTRecoverAsideMake(const UPDTRecoverPaths &paths)
{
    const vlibc::UniqueFd earlier(open(paths.szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<std::string> names;
    char szParent[UPDT_PATCH_DIR_SIZE];
    if (earlier.get() < 0 || !ListNames(earlier.get(), paths.szDir, true, names) || !AsideParent(szParent) ||
        !KeepsTheCopy(szParent, paths.szParent)) {
        return false;
    }
    if (names.empty()) {
        ERROR_AT("%s holds no file: nothing to set aside", paths.szDir);
        return false;
    }

    // The record comes first and names the copy before it is made: whatever a power cut leaves of
    // it, a later run finds and removes. A record without files says that the earlier recover
    // patch never left its place.
    UPDT_RECORD record;
    char szAside[UPDT_PATCH_DIR_SIZE + sizeof kAsidePrefix + kAsideSuffix];
    bool made = false;
    for (int attempt = 0; attempt < 16 && !made; ++attempt) {
        if (!AsideName(szParent, szAside)) {
            break;
        }
        record.dir = szAside;
        if (!UPDTRecordWrite(kCaller, kRecordName, record)) {
            break;
        }
        made = mkdir(szAside, 0700) == 0;
        if (!made && errno != EEXIST) {
            const int err = errno;
            ERROR_AT("cannot make %s, errno=%d (%s)", szAside, err, strerror(err));
            break;
        }
    }
    if (!made) {
        UPDTRecordDrop(kCaller, kRecordName, nullptr);
        ERROR_AT("the earlier recover patch could not be set aside beside the patch directory: it stays in %s",
                 paths.szDir);
        return false;
    }

    // Copied, synced with its name, read back and recorded whole before anything leaves its place.
    bool kept = false;
    {
        const vlibc::UniqueFd aside(UPDTPrivateDirOpen(kCaller, szAside));
        kept = aside.get() >= 0;
        for (size_t i = 0; kept && i < names.size(); ++i) {
            UPDT_RECORD_ITEM item;
            kept = CopyFile(earlier.get(), paths.szDir, aside.get(), szAside, names[i].c_str(), nullptr, item);
            if (kept) {
                record.items.push_back(item);
            }
        }
        kept = kept && UPDTSyncDir(kCaller, aside.get(), szAside) && SyncDir(szParent) &&
               Holds(aside.get(), szAside, record.items, true) && UPDTRecordWrite(kCaller, kRecordName, record);
    }
    if (!kept) {
        if (RemoveAside(szAside)) {
            UPDTRecordDrop(kCaller, kRecordName, szAside);
        }
        ERROR_AT("the earlier recover patch could not be set aside in %s: it stays in %s", szAside, paths.szDir);
        return false;
    }

    // One rename takes it from its place, so that what stands there is always whole.
    if (!UPDTRecoverRename(paths.szDir, paths.szOld)) {
        UPDTRecoverAsideSettle(paths);
        return false;
    }
    SyncDir(paths.szParent);
    ERROR_AT("the earlier recover patch waits in %s while the new one takes its room", szAside);
    // Whatever is left of it here is cleared, or it comes back, when the run settles.
    UPDTRecoverRemoveTree(paths.szOld);
    return true;
}

UPDTRecoverAside UPDTRecoverAsideSettle(const UPDTRecoverPaths &paths)
{
    UPDT_RECORD record;
    const int found = UPDTRecordRead(kCaller, kRecordName, record);
    if (found == 0) {
        return UPDTRecoverAside::kNone;
    }
    if (found < 0 || record.legacy) {
        ERROR_AT("what stands at the record %s cannot be settled: nothing is set aside", kRecordName);
        return UPDTRecoverAside::kUnknown;
    }
    // Without files the record was written while the copy was made: the earlier recover patch
    // never left its place, and what was made of the copy goes.
    if (!record.items.empty() && !UPDTRecoverExists(paths.szDir) && !PutBack(paths, record)) {
        return UPDTRecoverAside::kWaiting;
    }
    // A recover patch stands at its place, and whatever stands there is whole: the earlier one, back
    // or never gone, or a new one put there once its run's placement had finished.
    UPDTRecoverRemoveTree(paths.szBack);
    if (!UPDTRecoverExists(record.dir.c_str())) {
        if (!record.items.empty()) {
            ERROR_AT("the copy of the earlier recover patch in %s is not there to remove", record.dir.c_str());
        }
    } else if (!RemoveAside(record.dir.c_str())) {
        ERROR_AT("the copy of the earlier recover patch in %s is left where it is", record.dir.c_str());
    }
    UPDTRecordDrop(kCaller, kRecordName, record.dir.c_str());
    return UPDTRecoverAside::kSettled;
}

bool UPDTRecoverAsidePending()
{
    UPDT_RECORD record;
    return UPDTRecordRead(kCaller, kRecordName, record) == 1;
}
