// The one restore path of the flash: a run's own rollback and the finishing of an interrupted one
// both put back the set a backup directory holds. A backup is restored from only when it is the
// run's own: root's directory that nobody else may write (the caller's), files of root's of the
// partitions' sizes, judged on the descriptor that is then read for the comparison, and, where
// the record holds them, each reading as the digest the run that took it recorded. Every file is
// judged before anything is written.
#include "internal_digest.h"
#include "internal_fis_directory.h"
#include "internal_mtd.h"

#include <cerrno>
#include <cstring>
#include <list>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <syslog.h>

#include "updt/state.h"

namespace {

constexpr size_t kPathSize = 256;
constexpr size_t kRecord = sizeof(FIS_DIR_ENTRY);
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

// The item the record holds for the partition name, or null.
const UPDT_RECORD_ITEM *ItemOf(const UPDT_RECORD &record, std::string_view name)
{
    for (const UPDT_RECORD_ITEM &item : record.items) {
        if (item.name == name) {
            return &item;
        }
    }
    return nullptr;
}

// A backup file ("mtd_" and the partition's name) of the directory open at dirFd, opened without
// following a link or blocking and judged on its descriptor: a regular file of root's holding size
// bytes and, when the record holds digests, reading as the one recorded for that partition. -1
// (logged) otherwise.
int BackupFileOpen(const char *szCaller, int dirFd, const std::string &name, uint64_t size, const UPDT_RECORD *record)
{
    const std::string file = "mtd_" + name;
    const int fd = openat(dirFd, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st {};
    const UPDT_RECORD_ITEM *item = record != nullptr ? ItemOf(*record, name) : nullptr;
    uint64_t digest = 0;
    if (fd < 0 || fstat(fd, &st) != 0) {
        syslog(LOG_ERR, "%s(%d): no backup [%s] (%m)", szCaller, __LINE__, file.c_str());
    } else if (!S_ISREG(st.st_mode) || st.st_uid != 0) {
        syslog(LOG_ERR, "%s(%d): backup [%s] is not a file of root's (uid %u, mode %06o), not restored from", szCaller,
               __LINE__, file.c_str(), static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode));
    } else if (static_cast<uint64_t>(st.st_size) != size) {
        syslog(LOG_ERR, "%s(%d): backup [%s] holds %lld bytes, the partition has %llu", szCaller, __LINE__,
               file.c_str(), static_cast<long long>(st.st_size), static_cast<unsigned long long>(size));
    } else if (record == nullptr || record->items.empty()) {
        return fd;   // an earlier build's record, or none: nothing recorded to judge by
    } else if (item == nullptr || item->size != size || !UPDTDigestDescriptor(fd, &digest) ||
               digest != item->digest) {
        syslog(LOG_ERR, "%s(%d): backup [%s] is not the copy its run recorded (digest %016llx, recorded %016llx), not "
               "restored from", szCaller, __LINE__, file.c_str(), static_cast<unsigned long long>(digest),
               item != nullptr ? static_cast<unsigned long long>(item->digest) : 0ULL);
    } else {
        return fd;
    }
    if (fd >= 0) {
        close(fd);
    }
    return -1;
}

// Puts one partition back from its backup file szBackup (open at fd): its old placement (old),
// then unless it already reads as its backup, erase, copy and read-back; up to three attempts.
bool RestorePartition(const char *szCaller, const char *szDevice, const FIS_DIR_ENTRY &old, const char *szBackup,
                      int fd)
{
    char szCmd[kPathSize], szIf[kPathSize + 3], szOf[kPathSize + 3];
    if (!UPDTMtdFormat(szCmd, sizeof szCmd, "/bin/dd if=\"%s\" of=\"%s\" bs=131072", szBackup, szDevice) ||
        !UPDTMtdFormat(szIf, sizeof szIf, "if=%s", szBackup) || !UPDTMtdFormat(szOf, sizeof szOf, "of=%s", szDevice)) {
        syslog(LOG_ERR, "%s(%d): backup path of [%s] too long", szCaller, __LINE__, szBackup);
        return false;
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
        if (ReadsAsBackup(szCaller, fd, szDevice, true)) {
            syslog(LOG_ERR, "%s:%d(%s) [%s] reads back as its backup [%s], not rewritten", __FILE_NAME__, __LINE__,
                   szCaller, szDevice, szBackup);
            return true;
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
        if (UPDTMtdRun(szCmd, "/bin/dd", szIf, szOf, "bs=131072") == 0 && ReadsAsBackup(szCaller, fd, szDevice, false)) {
            return true;
        }
    }
    syslog(LOG_ERR, "%s:%d(%s) Try to restore [%s] %d counts failed ...", __FILE_NAME__, __LINE__, szCaller, szDevice,
           kAttempts);
    return false;
}

}  // namespace

bool UPDTMtdRestoreBackup(const char *szCaller, const char *szDir, int dirFd, const UPDT_RECORD *record, bool judgeOnly)
{
    // The directory's backup first: its records name every partition and its own size. Its size
    // is the recorded one, or the device's when nothing was recorded.
    char szPath[kPathSize];
    mtd_info_user info{};
    if (!UPDTMtdDirectoryBackupPath(szCaller, szDir, szPath)) {
        return false;
    }
    const std::string directoryName(std::strrchr(szPath, '/') + 5);
    const UPDT_RECORD_ITEM *directoryItem = record != nullptr ? ItemOf(*record, directoryName) : nullptr;
    if (directoryItem == nullptr && VEXAMTDGetDeviceInfo(gszDevMtdPartition, &info, sizeof info) != 0) {
        syslog(LOG_ERR, "%s(%d): no size of [%s] to check its backup [%s] against", szCaller, __LINE__,
               gszDevMtdPartition, szPath);
        return false;
    }
    const uint64_t size = directoryItem != nullptr ? directoryItem->size : info.size;
    if (size < kRecord || size > UPDT_MTD_PARTITION_MAX) {
        syslog(LOG_ERR, "%s(%d): backup [%s] cannot hold a FIS directory of %llu bytes", szCaller, __LINE__, szPath,
               static_cast<unsigned long long>(size));
        return false;
    }
    std::vector<uint8_t> directory(size);
    const UPDTMtdFd directoryFd(BackupFileOpen(szCaller, dirFd, directoryName, directory.size(), record));
    if (directoryFd.get() < 0 || pread(directoryFd.get(), directory.data(), directory.size(), 0) !=
                                         static_cast<ssize_t>(directory.size()) ||
        !UPDTMtdDirectoryValid(directory)) {
        syslog(LOG_ERR, "%s(%d): backup [%s] holds no whole FIS directory", szCaller, __LINE__, szPath);
        return false;
    }
    struct Part {
        Part(const FIS_DIR_ENTRY &o, const char *d, std::string b, int f)
            : old(o), szDevice(d), backup(std::move(b)), fd(f)
        {
        }
        FIS_DIR_ENTRY old;
        const char *szDevice;
        std::string backup;
        UPDTMtdFd fd;
    };
    std::list<Part> parts;   // in place: a descriptor is not moved
    bool complete = true;
    for (size_t at = 0; at + kRecord <= directory.size() && directory[at] != 0xFF; at += kRecord) {
        FIS_DIR_ENTRY old;
        std::memcpy(&old, directory.data() + at, kRecord);
        const std::string name(UPDTMtdRecordName(old));
        const char *szDevice = SzUPDTGetDeviceByName(name.c_str());
        if (szDevice == nullptr) {
            syslog(LOG_ERR, "%s(%d): fail to get device path of [%s]", szCaller, __LINE__, name.c_str());
            complete = false;
        } else if (std::strcmp(szDevice, gszDevMtdPartition) != 0) {
            const Part &part = parts.emplace_back(old, szDevice, std::string(szDir) + "/mtd_" + name,
                                                  BackupFileOpen(szCaller, dirFd, name, old.size, record));
            complete = part.fd.get() >= 0 && complete;
        }
    }
    if (!complete || judgeOnly) {
        return complete;
    }
    // Partitions first, each at the place its backed-up record gives; one that cannot be put back
    // does not stop the others. Then the directory: lost, torn or holding entries of the
    // interrupted write, it becomes the backed-up one whole, so that every entry names its
    // partition's old place again.
    for (const Part &part : parts) {
        complete = RestorePartition(szCaller, part.szDevice, part.old, part.backup.c_str(), part.fd.get()) && complete;
    }
    if (!complete || !UPDTMtdDirectoryPutBack(szCaller, directory, szPath)) {
        return false;
    }
    UPDTMtdMarkerClear(szCaller, szDir);
    return true;
}

bool UPDTMtdDirectoryPutBack(const char *szCaller, const std::vector<uint8_t> &directory, const char *szFrom)
{
    std::vector<uint8_t> flash(directory.size());
    {
        const UPDTMtdFd device(open(gszDevMtdPartition, O_RDONLY | O_CLOEXEC));
        if (device.get() >= 0 && UPDTMtdReadUpTo(device.get(), reinterpret_cast<char *>(flash.data()), flash.size()) ==
                                     static_cast<ssize_t>(flash.size()) &&
            flash == directory) {
            syslog(LOG_ERR, "%s(%d): FIS directory in [%s] reads back as its backup [%s], not rewritten", szCaller,
                   __LINE__, gszDevMtdPartition, szFrom);
            return true;
        }
    }
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        const bool written = UPDTMtdDirectoryWriteWhole(szCaller, directory);
        syslog(LOG_ERR, "%s(%d): FIS directory in [%s] written whole from [%s] and read back, [%d/%d]: %s", szCaller,
               __LINE__, gszDevMtdPartition, szFrom, attempt + 1, kAttempts, written ? "done" : "failed");
        if (written) {
            return true;
        }
    }
    return false;
}
