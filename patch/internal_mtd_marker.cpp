// The marker of an interrupted flash update and what it records. The marker says that the backup
// beside it is the only good copy of the flash; nothing else ties it to the flash it describes, so
// it records what the update could leave in the FIS directory: the directory as backed up (its
// record count and digest) and the entries the update planned for its partitions. A later run
// keeps the backup only while the directory still reads as one of those states (every record as
// backed up or as planned, or a directory the driver was programming when the power went);
// a directory that is neither came from elsewhere, and the marker is stale.
#include "internal_mtd.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <vector>

#include "internal_digest.h"
#include "updt/state.h"
#include "vlibc/file.h"

namespace {

constexpr size_t kPathSize = 256;
constexpr size_t kRecord = sizeof(FIS_DIR_ENTRY);
constexpr size_t kNameSize = sizeof FIS_DIR_ENTRY{}.name;
constexpr size_t kMarkerMax = 64 * 1024;
constexpr std::string_view kHeader = "updater flash marker 1";

using Bytes = std::vector<uint8_t>;

// An entry the update was to give a partition: the driver's request for that name.
struct Planned {
    std::string name;
    uint32_t flashBase = 0, size = 0, dataLength = 0;
    bool operator==(const Planned &) const = default;
};

// What a marker records. recorded is false for the empty marker of an earlier build and for a
// marker that cannot be read: those record nothing to check the flash against.
struct Record {
    bool recorded = false;
    std::string build = "-";
    size_t records = 0;      // records of the directory as backed up
    uint64_t digest = 0;     // of those records
    bool anyDirectory = false;   // the update rewrote the directory's own partition
    std::vector<Planned> planned;
};

bool MarkerPaths(char (&szDir)[kPathSize], char (&szMarker)[kPathSize])
{
    return UPDTMtdFormat(szDir, sizeof szDir, "%s/%s", gszPatchDir, UPDT_MTD_BACKUP_DIR) &&
           UPDTMtdFormat(szMarker, sizeof szMarker, "%s/%s", szDir, UPDT_MTD_BACKUP_MARKER);
}

bool SyncDirectory(const char *szCaller, const char *szDir)
{
    UPDTMtdFd dir(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0 || fsync(dir.get()) != 0) {
        syslog(LOG_ERR, "%s(%d): sync of [%s] failed (%m)", szCaller, __LINE__, szDir);
        return false;
    }
    return true;
}

// The records of a directory, up to the first erased one (not included).
size_t RecordCount(const Bytes &bytes)
{
    size_t count = 0;
    while ((count + 1) * kRecord <= bytes.size() && bytes[count * kRecord] != 0xFF) {
        ++count;
    }
    return count;
}

uint64_t RecordsDigest(const Bytes &bytes, size_t count)
{
    return UPDTDigestBytes(std::as_bytes(std::span(bytes.data(), count * kRecord)));
}

void PutLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// A whole file of at most limit bytes, never through a link or from a FIFO; false when it
// cannot be read or is larger.
bool ReadWhole(const char *szPath, Bytes &bytes, size_t limit)
{
    UPDTMtdFd fd(VLIBCFileOpenRegular(szPath, O_NOFOLLOW));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) {
        return false;
    }
    bytes.resize(static_cast<size_t>(st.st_size));
    return UPDTMtdReadUpTo(fd.get(), reinterpret_cast<char *>(bytes.data()), bytes.size()) ==
           static_cast<ssize_t>(bytes.size());
}

// The directory partition's backup, when it holds a whole directory.
bool ReadDirectoryBackup(const char *szCaller, Bytes &bytes)
{
    char szBackup[kPathSize];
    return UPDTMtdDirectoryBackupPath(szCaller, szBackup) && ReadWhole(szBackup, bytes, 64 * 1024 * 1024) &&
           UPDTMtdDirectoryValid(bytes);
}

bool ReadMarker(const char *szMarker, Record &record)
{
    Bytes bytes;
    if (!ReadWhole(szMarker, bytes, kMarkerMax)) {
        return false;
    }
    const std::string text(bytes.begin(), bytes.end());
    Record r;
    size_t at = 0;
    bool header = false;
    bool directory = false;
    while (at < text.size()) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        char name[kNameSize + 1] = {};
        unsigned long long count = 0, digest = 0;
        unsigned base = 0, size = 0, length = 0;
        int used = 0;
        if (!header) {
            header = line == kHeader;
            if (!header) {
                return false;
            }
        } else if (line.starts_with("build ")) {
            r.build = line.substr(6);
        } else if (std::sscanf(line.c_str(), "directory %llu %llx%n", &count, &digest, &used) == 2 &&
                   static_cast<size_t>(used) == line.size()) {
            r.records = static_cast<size_t>(count);
            r.digest = digest;
            directory = true;
        } else if (std::sscanf(line.c_str(), "entry %x %x %x %n", &base, &size, &length, &used) == 3 && used > 0 &&
                   line.size() - static_cast<size_t>(used) < sizeof name && static_cast<size_t>(used) < line.size()) {
            std::memcpy(name, line.data() + used, line.size() - static_cast<size_t>(used));
            r.planned.push_back({name, base, size, length});
        } else if (line == "any directory") {
            r.anyDirectory = true;
        } else {
            return false;
        }
    }
    r.recorded = header && directory;
    if (r.recorded) {
        record = std::move(r);
    }
    return r.recorded;
}

// The records each index of the directory may hold: as backed up, or with an entry the update
// planned (the driver rewrites the first record of that name, case ignored, in place).
std::vector<std::vector<Bytes>> Allowed(const Bytes &backup, size_t count, const std::vector<Planned> &planned)
{
    std::vector<std::vector<Bytes>> allowed(count);
    for (size_t i = 0; i < count; ++i) {
        allowed[i].emplace_back(backup.begin() + static_cast<ptrdiff_t>(i * kRecord),
                                backup.begin() + static_cast<ptrdiff_t>((i + 1) * kRecord));
    }
    for (const Planned &p : planned) {
        for (size_t i = 0; i < count; ++i) {
            if (strncasecmp(reinterpret_cast<const char *>(allowed[i][0].data()), p.name.c_str(), kNameSize) == 0) {
                Bytes entry = allowed[i][0];
                PutLe32(entry.data() + offsetof(FIS_DIR_ENTRY, flash_base), p.flashBase);
                PutLe32(entry.data() + offsetof(FIS_DIR_ENTRY, size), p.size);
                PutLe32(entry.data() + offsetof(FIS_DIR_ENTRY, data_length), p.dataLength);
                allowed[i].push_back(std::move(entry));
                break;
            }
        }
    }
    return allowed;
}

// Bytes a program towards want can have left when it was cut off: NOR programming only clears
// bits, so every bit want has set is still set.
bool OnTheWay(const uint8_t *have, const Bytes &want)
{
    for (size_t i = 0; i < want.size(); ++i) {
        if ((have[i] & want[i]) != want[i]) {
            return false;
        }
    }
    return true;
}

bool Erased(const Bytes &bytes, size_t from, size_t to)
{
    to = std::min(to, bytes.size());
    return from >= to || std::all_of(bytes.begin() + static_cast<ptrdiff_t>(from),
                                     bytes.begin() + static_cast<ptrdiff_t>(to), [](uint8_t b) { return b == 0xFF; });
}

// Whether the flash's directory is one the update could have left: each record as allowed, in
// order, and the erased record after them; or the same programmed up to a cut (the records before
// it whole, the one it cut short on its way, the rest erased). Else false with the reason.
bool Reachable(const Bytes &flash, const std::vector<std::vector<Bytes>> &allowed, std::string &reason)
{
    const size_t count = allowed.size();
    for (size_t i = 0; i <= count; ++i) {
        if ((i + 1) * kRecord > flash.size()) {
            reason = "the FIS directory does not fit its partition";
            return false;
        }
        const uint8_t *have = flash.data() + i * kRecord;
        if (i == count) {
            if (have[0] == 0xFF) {
                return true;
            }
            reason = "the FIS directory has more records than the interrupted update left";
            return false;
        }
        bool same = false;
        bool cut = false;
        for (const Bytes &want : allowed[i]) {
            same = same || std::memcmp(have, want.data(), kRecord) == 0;
            cut = cut || OnTheWay(have, want);
        }
        if (same) {
            continue;
        }
        if (cut && Erased(flash, (i + 1) * kRecord, (count + 1) * kRecord)) {
            return true;
        }
        char text[160];
        std::snprintf(text, sizeof text, "FIS record %zu [%.*s] is neither as backed up nor as the interrupted update planned",
                      i, static_cast<int>(strnlen(reinterpret_cast<const char *>(have), kNameSize)),
                      reinterpret_cast<const char *>(have));
        reason = text;
        return false;
    }
    return true;
}

// Whether the marker belongs to the flash as it stands; else false with the reason.
bool Belongs(const char *szCaller, const char *szMarker, std::string &build, std::string &reason)
{
    mtd_info_user info{};
    Bytes flash;
    if (VEXAMTDGetDeviceInfo(gszDevMtdPartition, &info, sizeof info) == 0 && info.size >= kRecord) {
        flash.resize(info.size);
        UPDTMtdFd fd(open(gszDevMtdPartition, O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0 ||
            UPDTMtdReadUpTo(fd.get(), reinterpret_cast<char *>(flash.data()), flash.size()) != static_cast<ssize_t>(flash.size())) {
            flash.clear();
        }
    }
    // Unreadable, erased, or torn short of a record for each partition: only an update cut off
    // in a rewrite of the directory leaves it so.
    if (flash.empty() || !UPDTMtdDirectoryValid(flash)) {
        return true;
    }
    Record record;
    const bool recorded = ReadMarker(szMarker, record);
    build = record.build;
    if (record.anyDirectory) {
        return true;
    }
    Bytes backup;
    const bool backedUp = ReadDirectoryBackup(szCaller, backup);
    const size_t count = backedUp ? RecordCount(backup) : 0;
    if (recorded && !(backedUp && count == record.records && RecordsDigest(backup, count) == record.digest)) {
        // The backup is not the one the marker was written for: only the directory as backed up
        // can still be recognised, by its digest.
        const size_t n = RecordCount(flash);
        if (n == record.records && RecordsDigest(flash, n) == record.digest) {
            return true;
        }
        reason = "there is no backup of the FIS directory it was written for";
        return false;
    }
    if (!backedUp) {
        reason = "there is no backup of the FIS directory to check it against";
        return false;
    }
    // An earlier build's marker records no plan: only the directory as backed up (or on its way
    // back to it) is known to be that update's.
    if (!recorded) {
        if (Reachable(flash, Allowed(backup, count, {}), reason)) {
            return true;
        }
        reason = "it records no plan and " + reason;
        return false;
    }
    return Reachable(flash, Allowed(backup, count, record.planned), reason);
}

std::string PatchBuild()
{
    char szVersion[kPathSize];
    char szBuild[32] = {};
    if (!UPDTMtdFormat(szVersion, sizeof szVersion, "%s/VERSION", gszPatchDir) ||
        VLIBCFileGetKeyValue(szVersion, "buildnumber", szBuild, sizeof szBuild, 0) <= 0) {
        return "-";
    }
    std::string build;
    for (const char *p = szBuild; *p != '\0'; ++p) {
        if (std::isalnum(static_cast<unsigned char>(*p)) || *p == '.' || *p == '-') {
            build += *p;
        }
    }
    return build.empty() ? "-" : build;
}

// Replaces the marker: a temporary file beside it, synced, renamed over it, and the directory
// synced, so a power cut leaves the old marker (or none) or the new one, never a part.
bool WriteMarker(const char *szCaller, const char *szDir, const char *szMarker, const std::string &text)
{
    char szTemp[kPathSize];
    if (!UPDTMtdFormat(szTemp, sizeof szTemp, "%s.XXXXXX", szMarker)) {
        syslog(LOG_ERR, "%s(%d): backup path in [%s] too long", szCaller, __LINE__, gszPatchDir);
        return false;
    }
    {
        UPDTMtdFd fd(mkostemp(szTemp, O_CLOEXEC));
        if (fd.get() < 0) {
            syslog(LOG_ERR, "%s(%d): fail to write [%s] (%m)", szCaller, __LINE__, szMarker);
            return false;
        }
        size_t done = 0;
        bool written = true;
        while (written && done < text.size()) {
            const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            written = n > 0;
            done += written ? static_cast<size_t>(n) : 0;
        }
        if (!written || fsync(fd.get()) != 0) {
            syslog(LOG_ERR, "%s(%d): fail to write [%s] (%m)", szCaller, __LINE__, szTemp);
            unlink(szTemp);
            return false;
        }
    }
    if (rename(szTemp, szMarker) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to write [%s] (%m)", szCaller, __LINE__, szMarker);
        unlink(szTemp);
        return false;
    }
    return SyncDirectory(szCaller, szDir);
}

}  // namespace

bool UPDTMtdDirectoryValid(const std::vector<uint8_t> &bytes)
{
    const size_t end = RecordCount(bytes) * kRecord;
    if (end == 0 || end + kRecord > bytes.size()) {
        return false;
    }
    for (int i = 0; i < std::min(gMtdPatchCount, UPDT_MTD_PATCH_ROWS); ++i) {
        const char *szPart = grgMtdPatchInfo[i].part;
        bool found = szPart == nullptr;
        for (size_t at = 0; !found && at < end; at += kRecord) {
            found = strncasecmp(reinterpret_cast<const char *>(&bytes[at]), szPart, kNameSize) == 0;
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

bool UPDTMtdDirectoryBackupPath(const char *szCaller, char (&szPath)[256])
{
    const char *szName = nullptr;
    for (int i = 0; i < UPDT_MTD_DEVICE_PAIRS && grgMtdDevice[i][0] != nullptr; ++i) {
        if (grgMtdDevice[i][1] != nullptr && std::strcmp(grgMtdDevice[i][1], gszDevMtdPartition) == 0) {
            szName = grgMtdDevice[i][0];
            break;
        }
    }
    char szDir[kPathSize];
    if (szName == nullptr || !UPDTMtdFormat(szDir, sizeof szDir, "%s/%s", gszPatchDir, UPDT_MTD_BACKUP_DIR)) {
        syslog(LOG_ERR, "%s(%d): no backup name for [%s] in [%s]", szCaller, __LINE__, gszDevMtdPartition, gszPatchDir);
        return false;
    }
    const vlibc::UniqueDir dir(opendir(szDir));
    if (!dir) {
        syslog(LOG_ERR, "%s(%d): fail to open [%s] (%m)", szCaller, __LINE__, szDir);
        return false;
    }
    while (const dirent *entry = readdir(dir.get())) {
        if (std::strncmp(entry->d_name, "mtd_", 4) == 0 && strcasecmp(entry->d_name + 4, szName) == 0) {
            return UPDTMtdFormat(szPath, sizeof szPath, "%s/%s", szDir, entry->d_name);
        }
    }
    syslog(LOG_ERR, "%s(%d): no backup of [%s] (mtd_%s) in [%s]", szCaller, __LINE__, gszDevMtdPartition, szName, szDir);
    return false;
}

bool gUPDTMtdKeptBackup = false;

bool UPDTMtdMarkerPresent()
{
    char szDir[kPathSize], szMarker[kPathSize];
    return MarkerPaths(szDir, szMarker) && access(szMarker, F_OK) == 0;
}

bool UPDTMtdMarkerBelongs(const char *szCaller)
{
    char szDir[kPathSize], szMarker[kPathSize];
    if (!MarkerPaths(szDir, szMarker) || access(szMarker, F_OK) != 0) {
        return false;
    }
    std::string build = "-";
    std::string reason;
    if (Belongs(szCaller, szMarker, build, reason)) {
        return true;
    }
    syslog(LOG_ERR, "%s(%d): marker [%s] of an interrupted update (build %s) is stale: %s; removed, the flash is backed up afresh",
           szCaller, __LINE__, szMarker, build.c_str(), reason.c_str());
    // Should the removal fail, the fresh backup replaces the backup directory, marker and all.
    UPDTMtdMarkerClear(szCaller);
    return false;
}

bool UPDTMtdMarkerSet(const char *szCaller, bool plan)
{
    char szDir[kPathSize], szMarker[kPathSize];
    if (!MarkerPaths(szDir, szMarker)) {
        syslog(LOG_ERR, "%s(%d): backup path in [%s] too long", szCaller, __LINE__, gszPatchDir);
        return false;
    }
    // The backup files first: the marker vouches for them.
    {
        UPDTMtdFd dir(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0 || syncfs(dir.get()) != 0) {
            syslog(LOG_ERR, "%s(%d): sync of [%s] failed (%m)", szCaller, __LINE__, szDir);
            return false;
        }
    }
    Bytes backup;
    if (!ReadDirectoryBackup(szCaller, backup)) {
        syslog(LOG_ERR, "%s(%d): no whole FIS directory in the backup in [%s]", szCaller, __LINE__, szDir);
        return false;
    }
    const size_t count = RecordCount(backup);
    const uint64_t digest = RecordsDigest(backup, count);
    // A marker already there for the same backup (a run that kept it): what that update could
    // leave stays possible.
    Record record;
    if (!ReadMarker(szMarker, record) || record.records != count || record.digest != digest) {
        record = Record{};
    }
    record.build = PatchBuild();
    for (int i = 0; plan && i < std::min(gMtdPatchCount, UPDT_MTD_PATCH_ROWS); ++i) {
        const UPDT_PATCH_INFO &row = grgMtdPatchInfo[i];
        if (row.fneedupdate == 0 || row.part == nullptr) {
            continue;
        }
        const char *szDevice = SzUPDTGetDeviceByName(row.part);
        if (szDevice != nullptr && std::strcmp(szDevice, gszDevMtdPartition) == 0) {
            // The directory's partition takes an image of the patch: any directory it holds.
            record.anyDirectory = true;
        }
        const Planned p{std::string(row.part, strnlen(row.part, kNameSize - 1)), row.start, row.size, row.datalen};
        if (std::find(record.planned.begin(), record.planned.end(), p) == record.planned.end()) {
            record.planned.push_back(p);
        }
    }
    std::string text(kHeader);
    char line[96];
    std::snprintf(line, sizeof line, "\nbuild %s\ndirectory %zu %016llx\n", record.build.c_str(), count,
                  static_cast<unsigned long long>(digest));
    text += line;
    for (const Planned &p : record.planned) {
        std::snprintf(line, sizeof line, "entry %08x %08x %08x ", p.flashBase, p.size, p.dataLength);
        text += line + p.name + "\n";
    }
    if (record.anyDirectory) {
        text += "any directory\n";
    }
    return WriteMarker(szCaller, szDir, szMarker, text);
}

void UPDTMtdMarkerClear(const char *szCaller)
{
    char szDir[kPathSize], szMarker[kPathSize];
    if (!MarkerPaths(szDir, szMarker)) {
        return;
    }
    if (unlink(szMarker) != 0) {
        if (errno != ENOENT) {
            syslog(LOG_ERR, "%s(%d): fail to remove [%s] (%m)", szCaller, __LINE__, szMarker);
        }
        return;
    }
    SyncDirectory(szCaller, szDir);
}
