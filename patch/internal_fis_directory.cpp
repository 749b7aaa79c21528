#include "internal_fis_directory.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <syslog.h>
#include <vector>

#include "internal_mtd.h"
#include "updt/state.h"

namespace {

constexpr size_t kRecord = sizeof(FIS_DIR_ENTRY);
constexpr int kAttempts = 3;

// The directory's blocks as the run expects them in flash: read before the first change, with
// every entry the run has rewritten since. Empty until read.
std::vector<uint8_t> gDirectory;

uint32_t Le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void PutLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// Reads exactly count bytes from the start of the device; false (logged) otherwise.
bool ReadDevice(const char *szCaller, const char *szDevice, uint8_t *pBuffer, size_t count)
{
    UPDTMtdFd fd(open(szDevice, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        syslog(LOG_ERR, "%s(%d): open [%s] failed (%m)", szCaller, __LINE__, szDevice);
        return false;
    }
    size_t done = 0;
    while (done < count) {
        const ssize_t n = read(fd.get(), pBuffer + done, count - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            syslog(LOG_ERR, "%s(%d): read [%s] at 0x%zX failed (%m)", szCaller, __LINE__, szDevice, done);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The directory's blocks as the flash holds them now: the records up to the first erased one and
// that one, rounded up to whole erase blocks. False when the device cannot be read or holds no
// directory (its first record erased).
bool ReadDirectory(const char *szCaller, std::vector<uint8_t> &blocks, uint32_t &eraseSize)
{
    mtd_info_user info{};
    if (VEXAMTDGetDeviceInfo(gszDevMtdPartition, &info, sizeof info) != 0 || info.erasesize == 0 ||
        info.size < kRecord) {
        syslog(LOG_ERR, "%s(%d): fail to get device info of [%s]", szCaller, __LINE__, gszDevMtdPartition);
        return false;
    }
    std::vector<uint8_t> all(info.size);
    if (!ReadDevice(szCaller, gszDevMtdPartition, all.data(), all.size())) {
        return false;
    }
    size_t end = 0;
    while (end + kRecord <= all.size() && all[end] != 0xFF) {
        end += kRecord;
    }
    if (end == 0) {
        syslog(LOG_ERR, "%s(%d): no FIS directory in [%s]", szCaller, __LINE__, gszDevMtdPartition);
        return false;
    }
    end = std::min<size_t>(all.size(), end + kRecord);
    end = std::min<size_t>(all.size(), (end + info.erasesize - 1) / info.erasesize * info.erasesize);
    all.resize(end);
    blocks = std::move(all);
    eraseSize = info.erasesize;
    return true;
}

// The offset of the record named as the entry (case ignored, as the driver matches), or -1.
long FindRecord(const std::vector<uint8_t> &blocks, const char *szName)
{
    for (size_t at = 0; at + kRecord <= blocks.size() && blocks[at] != 0xFF; at += kRecord) {
        if (strncasecmp(reinterpret_cast<const char *>(&blocks[at]), szName, sizeof FIS_DIR_ENTRY{}.name) == 0) {
            return static_cast<long>(at);
        }
    }
    return -1;
}

bool Holds(const std::vector<uint8_t> &blocks, const VEXA_MTD_FIS_ENTRY &entry)
{
    const long at = FindRecord(blocks, entry.name);
    if (at < 0) {
        return false;
    }
    const uint8_t *record = &blocks[static_cast<size_t>(at)];
    return Le32(record + offsetof(FIS_DIR_ENTRY, flash_base)) == entry.flash_base &&
           Le32(record + offsetof(FIS_DIR_ENTRY, size)) == entry.size &&
           Le32(record + offsetof(FIS_DIR_ENTRY, data_length)) == entry.data_length;
}

bool Apply(std::vector<uint8_t> &blocks, const VEXA_MTD_FIS_ENTRY &entry)
{
    const long at = FindRecord(blocks, entry.name);
    if (at < 0) {
        return false;
    }
    uint8_t *record = &blocks[static_cast<size_t>(at)];
    PutLe32(record + offsetof(FIS_DIR_ENTRY, flash_base), entry.flash_base);
    PutLe32(record + offsetof(FIS_DIR_ENTRY, size), entry.size);
    PutLe32(record + offsetof(FIS_DIR_ENTRY, data_length), entry.data_length);
    return true;
}

// Whether two copies hold records of the same names in the same places.
bool SameRecords(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b)
{
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t at = 0; at + kRecord <= a.size() && (a[at] != 0xFF || b[at] != 0xFF); at += kRecord) {
        if (std::memcmp(&a[at], &b[at], sizeof FIS_DIR_ENTRY{}.name) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool UPDTMtdDirectoryWriteWhole(const char *szCaller, const std::vector<uint8_t> &blocks)
{
    const char *szDevice = gszDevMtdPartition;
    if (VEXAMTDUnlock(szDevice) != 0) {
        syslog(LOG_ERR, "%s: unlock [%s] fail", szCaller, szDevice);
        return false;
    }
    if (VEXAMTDErasePartitionRange(szDevice, 0, static_cast<uint32_t>(blocks.size())) != 0) {
        syslog(LOG_ERR, "%s: VEXAMTDErasePartitionRange() %d - %d fail", szCaller, 0, static_cast<int>(blocks.size()));
        return false;
    }
    {
        UPDTMtdFd fd(open(szDevice, O_WRONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            syslog(LOG_ERR, "%s(%d): open [%s] failed (%m)", szCaller, __LINE__, szDevice);
            return false;
        }
        // Only what is not erased needs programming.
        size_t used = blocks.size();
        while (used > 0 && blocks[used - 1] == 0xFF) {
            --used;
        }
        size_t done = 0;
        while (done < used) {
            const ssize_t n = pwrite(fd.get(), blocks.data() + done, used - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                syslog(LOG_ERR, "%s(%d): write [%s] at 0x%zX failed (%m)", szCaller, __LINE__, szDevice, done);
                return false;
            }
            done += static_cast<size_t>(n);
        }
    }
    std::vector<uint8_t> back(blocks.size());
    if (!ReadDevice(szCaller, szDevice, back.data(), back.size()) || back != blocks) {
        syslog(LOG_ERR, "%s(%d): FIS directory in [%s] does not read back as written", szCaller, __LINE__, szDevice);
        return false;
    }
    return true;
}

bool UPDTMtdDirectoryRead(const char *szCaller)
{
    std::vector<uint8_t> blocks;
    uint32_t eraseSize = 0;
    if (!ReadDirectory(szCaller, blocks, eraseSize)) {
        gDirectory.clear();
        return false;
    }
    gDirectory = std::move(blocks);
    return true;
}

int UPDTMtdFisEntryWrite(const char *szCaller, const VEXA_MTD_FIS_ENTRY &entry)
{
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (VEXAMTDModifyFISEntry(gszDevMtdPartition, &entry) == 0) {
            if (gDirectory.empty()) {
                return 0;
            }
            // The driver may change more of the record than the three words (its checksums): the
            // copy takes the flash's bytes when they hold the same records with this entry.
            std::vector<uint8_t> now;
            uint32_t eraseSize = 0;
            if (ReadDirectory(szCaller, now, eraseSize) && SameRecords(now, gDirectory) && Holds(now, entry)) {
                gDirectory = std::move(now);
            } else if (!Apply(gDirectory, entry)) {
                syslog(LOG_ERR, "%s(%d): no record [%s] in the run's copy of the FIS directory", szCaller, __LINE__,
                       entry.name);
            }
            return 0;
        }
        syslog(LOG_ERR, "%s: VEXAMTDModifyFISEntry() fail", szCaller);
        if (gDirectory.empty()) {
            continue;
        }
        std::vector<uint8_t> now;
        uint32_t eraseSize = 0;
        if (ReadDirectory(szCaller, now, eraseSize) && now == gDirectory) {
            continue;   // refused, nothing changed: ask again
        }
        // The request erased the directory, or left it part written, before it failed: the whole
        // directory goes back from the run's copy, with this entry, never from what the flash holds.
        std::vector<uint8_t> wanted = gDirectory;
        if (!Apply(wanted, entry)) {
            syslog(LOG_ERR, "%s(%d): no record [%s] in the run's copy of the FIS directory", szCaller, __LINE__,
                   entry.name);
            return -1;
        }
        syslog(LOG_ERR, "%s(%d): FIS directory in [%s] lost, rewriting it whole with [%s], [%d/%d]", szCaller,
               __LINE__, gszDevMtdPartition, entry.name, attempt + 1, kAttempts);
        if (UPDTMtdDirectoryWriteWhole(szCaller, wanted)) {
            gDirectory = std::move(wanted);
            return 0;
        }
    }
    return -1;
}
