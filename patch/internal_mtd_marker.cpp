// The marker of an interrupted flash update and what it records. The marker says that the backup
// beside it is the only good copy of the flash; nothing else ties it to the flash it describes, so
// it records what the update could leave in the FIS directory: the directory as backed up (its
// record count and digest), the directory image of the patch when the update writes the
// directory's own partition, and the entries the update planned for its partitions. A later run
// finishes that update's rollback from the backup only while the directory still reads as one of
// those states (every record as
// backed up or as in the image, each with entries the update or its rollback give it, or a
// directory the driver was programming when the power went); a directory that is neither came
// from elsewhere, and the marker is stale. The driver's entry request is relied on only for the
// name it matches and the three words it sets: the rest of a record is the driver's to change.
#include "internal_mtd.h"

#include <algorithm>
#include <array>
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
};

// A directory image of the patch the update writes into the directory's own partition: its file
// in the patch directory, and its records' count and digest.
struct Image {
    std::string file;
    size_t records = 0;
    uint64_t digest = 0;
};

struct Record {
    std::string build = "-";
    size_t records = 0;      // records of the directory as backed up
    uint64_t digest = 0;     // of those records
    std::vector<Image> images;
    std::vector<Planned> planned;
};

// How a file the marker relies on was found: not there, read (and understood), or there but
// unreadable or not understood.
enum class Found { Absent, Read, Unreadable };

bool MarkerPath(const char *szDir, char (&szMarker)[kPathSize])
{
    return UPDTMtdFormat(szMarker, sizeof szMarker, "%s/%s", szDir, UPDT_MTD_BACKUP_MARKER);
}

// The patch directory a backup directory lies in: where that update's images are.
std::string PatchDirOf(const char *szDir)
{
    const std::string dir(szDir);
    return dir.substr(0, dir.rfind('/'));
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

uint32_t Le32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// A whole file of at most limit bytes, never through a link or from a FIFO.
Found ReadWhole(const char *szCaller, const char *szPath, Bytes &bytes, size_t limit)
{
    UPDTMtdFd fd(VLIBCFileOpenRegular(szPath, O_NOFOLLOW));
    if (fd.get() < 0 && errno == ENOENT) {
        return Found::Absent;
    }
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        syslog(LOG_ERR, "%s(%d): fail to open [%s] (%m)", szCaller, __LINE__, szPath);
        return Found::Unreadable;
    }
    if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > limit) {
        syslog(LOG_ERR, "%s(%d): [%s] holds %lld bytes, more than %zu", szCaller, __LINE__, szPath,
               static_cast<long long>(st.st_size), limit);
        return Found::Unreadable;
    }
    bytes.resize(static_cast<size_t>(st.st_size));
    if (UPDTMtdReadUpTo(fd.get(), reinterpret_cast<char *>(bytes.data()), bytes.size()) !=
        static_cast<ssize_t>(bytes.size())) {
        syslog(LOG_ERR, "%s(%d): read [%s] failed (%m)", szCaller, __LINE__, szPath);
        return Found::Unreadable;
    }
    return Found::Read;
}

// The directory image the patch brings for the partition that holds the directory, named by its
// row of the patch table; false when no row writes that partition.
bool DirectoryImageFile(std::string &file)
{
    for (int i = 0; i < std::min(gMtdPatchCount, UPDT_MTD_PATCH_ROWS); ++i) {
        const UPDT_PATCH_INFO &row = grgMtdPatchInfo[i];
        if (row.fneedupdate == 0 || row.part == nullptr || row.file == nullptr) {
            continue;
        }
        const char *szDevice = SzUPDTGetDeviceByName(row.part);
        if (szDevice != nullptr && std::strcmp(szDevice, gszDevMtdPartition) == 0) {
            file = row.file;
            return true;
        }
    }
    return false;
}

Found ReadImage(const char *szCaller, const std::string &patch, const std::string &file, Bytes &bytes)
{
    char szPath[kPathSize];
    if (!UPDTMtdFormat(szPath, sizeof szPath, "%s/%s", patch.c_str(), file.c_str())) {
        syslog(LOG_ERR, "%s(%d): path of [%s] in [%s] too long", szCaller, __LINE__, file.c_str(), patch.c_str());
        return Found::Unreadable;
    }
    return ReadWhole(szCaller, szPath, bytes, UPDT_MTD_PARTITION_MAX);
}

// Only what a marker of this build writes is understood: a header, a directory line, then build,
// image and entry lines.
Found ReadMarker(const char *szCaller, const char *szMarker, Record &record)
{
    Bytes bytes;
    const Found found = ReadWhole(szCaller, szMarker, bytes, kMarkerMax);
    if (found != Found::Read) {
        return found;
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
        unsigned long long count = 0, digest = 0;
        unsigned base = 0, size = 0, length = 0;
        int used = 0;
        // The name or file after the numbers: the rest of the line, not empty.
        const auto rest = [&](size_t limit, std::string &out) {
            const size_t from = static_cast<size_t>(used);
            if (used <= 0 || from >= line.size() || line.size() - from > limit ||
                line.find('\0', from) != std::string::npos) {
                return false;
            }
            out = line.substr(from);
            return true;
        };
        Planned p;
        Image image;
        if (!header) {
            header = line == kHeader;
            if (!header) {
                break;
            }
        } else if (line.starts_with("build ")) {
            r.build = line.substr(6);
        } else if (std::sscanf(line.c_str(), "directory %llu %llx%n", &count, &digest, &used) == 2 &&
                   static_cast<size_t>(used) == line.size()) {
            r.records = static_cast<size_t>(count);
            r.digest = digest;
            directory = true;
        } else if (std::sscanf(line.c_str(), "image %llu %llx %n", &count, &digest, &used) == 2 &&
                   rest(kPathSize - 1, image.file)) {
            image.records = static_cast<size_t>(count);
            image.digest = digest;
            r.images.push_back(std::move(image));
        } else if (std::sscanf(line.c_str(), "entry %x %x %x %n", &base, &size, &length, &used) == 3 &&
                   rest(kNameSize - 1, p.name)) {
            p.flashBase = base;
            p.size = size;
            p.dataLength = length;
            r.planned.push_back(std::move(p));
        } else {
            header = false;
            break;
        }
    }
    if (!header || !directory) {
        syslog(LOG_ERR, "%s(%d): marker [%s] is not one this updater wrote", szCaller, __LINE__, szMarker);
        return Found::Unreadable;
    }
    record = std::move(r);
    return Found::Read;
}

// What the flash may hold at one index of the directory: the record's name (as the driver matches
// it, case ignored) with one of the placements the update or its rollback give that entry.
struct Words {
    uint32_t flashBase = 0, size = 0, dataLength = 0;
    bool operator==(const Words &) const = default;
};
struct Slot {
    std::array<uint8_t, kNameSize> name{};
    std::vector<Words> words;
};

Words WordsOf(const uint8_t *record)
{
    return {Le32(record + offsetof(FIS_DIR_ENTRY, flash_base)), Le32(record + offsetof(FIS_DIR_ENTRY, size)),
            Le32(record + offsetof(FIS_DIR_ENTRY, data_length))};
}

bool SameName(const uint8_t *a, const char *b)
{
    return strncasecmp(reinterpret_cast<const char *>(a), b, kNameSize) == 0;
}

// The first record of base with the name, as the driver finds it; -1 when none.
long FindName(const Bytes &base, size_t count, const char *szName)
{
    for (size_t i = 0; i < count; ++i) {
        if (SameName(base.data() + i * kRecord, szName)) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

// The slots of a directory the update started from (the backup) or wrote (an image): each record
// as it is, with the entry the update planned for its name, or with the entry the backup had for
// it (what the rollback writes back).
std::vector<Slot> Allowed(const Bytes &base, const Bytes &backup, const std::vector<Planned> &planned)
{
    const size_t count = RecordCount(base);
    const size_t backupCount = RecordCount(backup);
    std::vector<Slot> slots(count);
    for (size_t i = 0; i < count; ++i) {
        const uint8_t *record = base.data() + i * kRecord;
        std::copy_n(record, kNameSize, slots[i].name.begin());
        slots[i].words.push_back(WordsOf(record));
    }
    auto add = [&](const char *szName, const Words &w) {
        char name[kNameSize + 1] = {};
        std::memcpy(name, szName, strnlen(szName, kNameSize));
        const long at = FindName(base, count, name);
        if (at >= 0 && std::find(slots[static_cast<size_t>(at)].words.begin(), slots[static_cast<size_t>(at)].words.end(),
                                 w) == slots[static_cast<size_t>(at)].words.end()) {
            slots[static_cast<size_t>(at)].words.push_back(w);
        }
    };
    for (const Planned &p : planned) {
        add(p.name.c_str(), {p.flashBase, p.size, p.dataLength});
    }
    for (size_t i = 0; i < backupCount; ++i) {
        const uint8_t *record = backup.data() + i * kRecord;
        add(reinterpret_cast<const char *>(record), WordsOf(record));
    }
    return slots;
}

// Bytes a program towards want can have left when it was cut off: NOR programming only clears
// bits, so every bit want has set is still set.
bool OnTheWay(const uint8_t *have, const uint8_t *want, size_t count)
{
    for (size_t i = 0; i < count; ++i) {
        if ((have[i] & want[i]) != want[i]) {
            return false;
        }
    }
    return true;
}

bool WordOnTheWay(const uint8_t *have, uint32_t want)
{
    const uint32_t h = Le32(have);
    return (h & want) == want;
}

bool Holds(const uint8_t *have, const Slot &slot)
{
    return SameName(have, reinterpret_cast<const char *>(slot.name.data())) &&
           std::find(slot.words.begin(), slot.words.end(), WordsOf(have)) != slot.words.end();
}

bool CutOnTheWay(const uint8_t *have, const Slot &slot)
{
    if (!OnTheWay(have, slot.name.data(), kNameSize)) {
        return false;
    }
    return std::any_of(slot.words.begin(), slot.words.end(), [&](const Words &w) {
        return WordOnTheWay(have + offsetof(FIS_DIR_ENTRY, flash_base), w.flashBase) &&
               WordOnTheWay(have + offsetof(FIS_DIR_ENTRY, size), w.size) &&
               WordOnTheWay(have + offsetof(FIS_DIR_ENTRY, data_length), w.dataLength);
    });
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
bool Reachable(const Bytes &flash, const std::vector<Slot> &allowed, const char *szAs, std::string &reason)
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
        if (Holds(have, allowed[i])) {
            continue;
        }
        if (CutOnTheWay(have, allowed[i]) && Erased(flash, (i + 1) * kRecord, (count + 1) * kRecord)) {
            return true;
        }
        char text[192];
        std::snprintf(text, sizeof text, "FIS record %zu [%.*s] is neither %s nor as the interrupted update planned", i,
                      static_cast<int>(strnlen(reinterpret_cast<const char *>(have), kNameSize)),
                      reinterpret_cast<const char *>(have), szAs);
        reason = text;
        return false;
    }
    return true;
}

enum class Verdict { Belongs, Stale, Unsure };

// Whether the marker belongs to the flash as it stands; else the reason.
Verdict Judge(const char *szCaller, const char *szDir, const char *szMarker, std::string &build, std::string &reason)
{
    mtd_info_user info{};
    Bytes flash;
    if (VEXAMTDGetDeviceInfo(gszDevMtdPartition, &info, sizeof info) != 0 || info.size < kRecord) {
        reason = "the FIS directory cannot be read";
        return Verdict::Unsure;
    }
    flash.resize(info.size);
    {
        UPDTMtdFd fd(open(gszDevMtdPartition, O_RDONLY | O_CLOEXEC));
        if (fd.get() < 0 ||
            UPDTMtdReadUpTo(fd.get(), reinterpret_cast<char *>(flash.data()), flash.size()) != static_cast<ssize_t>(flash.size())) {
            syslog(LOG_ERR, "%s(%d): read [%s] failed (%m)", szCaller, __LINE__, gszDevMtdPartition);
            reason = "the FIS directory cannot be read";
            return Verdict::Unsure;
        }
    }
    // Erased, or torn short of a record for each partition: only an update cut off in a rewrite
    // of the directory leaves it so.
    if (!UPDTMtdDirectoryValid(flash)) {
        return Verdict::Belongs;
    }
    Record record;
    const Found marker = ReadMarker(szCaller, szMarker, record);
    build = record.build;
    if (marker == Found::Absent) {
        reason = "it is gone";
        return Verdict::Stale;
    }
    if (marker == Found::Unreadable) {
        reason = "it cannot be read";
        return Verdict::Unsure;
    }
    // Only the backup the marker was written for tells what the update could leave.
    Bytes backup;
    if (UPDTMtdDirectoryBackupRead(szCaller, szDir, backup) != 1 || RecordCount(backup) != record.records ||
        RecordsDigest(backup, record.records) != record.digest) {
        reason = "the backup of the FIS directory is not the one it was written for";
        return Verdict::Unsure;
    }
    if (Reachable(flash, Allowed(backup, backup, record.planned), "as backed up", reason)) {
        return Verdict::Belongs;
    }
    const size_t flashRecords = RecordCount(flash);
    for (const Image &image : record.images) {
        Bytes bytes;
        std::string why;
        if (ReadImage(szCaller, PatchDirOf(szDir), image.file, bytes) == Found::Read && RecordCount(bytes) == image.records &&
            RecordsDigest(bytes, image.records) == image.digest) {
            if (Reachable(flash, Allowed(bytes, backup, record.planned), "as backed up nor as in the patch's image", why)) {
                return Verdict::Belongs;
            }
        } else if (flashRecords == image.records && RecordsDigest(flash, flashRecords) == image.digest) {
            return Verdict::Belongs;
        }
    }
    return Verdict::Stale;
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
    return UPDTSyncDir(szCaller, UPDTMtdFd(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)).get(), szDir);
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

bool UPDTMtdDirectoryBackupPath(const char *szCaller, const char *szDir, char (&szPath)[256])
{
    const char *szName = nullptr;
    for (int i = 0; i < UPDT_MTD_DEVICE_PAIRS && grgMtdDevice[i][0] != nullptr; ++i) {
        if (grgMtdDevice[i][1] != nullptr && std::strcmp(grgMtdDevice[i][1], gszDevMtdPartition) == 0) {
            szName = grgMtdDevice[i][0];
            break;
        }
    }
    if (szName == nullptr) {
        syslog(LOG_ERR, "%s(%d): no backup name for [%s] in [%s]", szCaller, __LINE__, gszDevMtdPartition, szDir);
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

int UPDTMtdDirectoryBackupRead(const char *szCaller, const char *szDir, std::vector<uint8_t> &bytes)
{
    char szBackup[kPathSize];
    if (!UPDTMtdDirectoryBackupPath(szCaller, szDir, szBackup)) {
        return 0;
    }
    const Found found = ReadWhole(szCaller, szBackup, bytes, UPDT_MTD_PARTITION_MAX);
    if (found == Found::Read && UPDTMtdDirectoryValid(bytes)) {
        return 1;
    }
    if (found != Found::Unreadable) {
        syslog(LOG_ERR, "%s(%d): backup [%s] holds no whole FIS directory", szCaller, __LINE__, szBackup);
    }
    return -1;
}

bool UPDTMtdOwnBackupDir(char (&szDir)[256])
{
    return UPDTMtdFormat(szDir, sizeof szDir, "%s/%s", gszPatchDir, UPDT_MTD_BACKUP_DIR);
}

bool UPDTMtdMarkerPresent()
{
    char szDir[kPathSize], szMarker[kPathSize];
    return UPDTMtdOwnBackupDir(szDir) && MarkerPath(szDir, szMarker) && access(szMarker, F_OK) == 0;
}

UPDTMtdMarkerState UPDTMtdMarkerBelongs(const char *szCaller, const char *szDir)
{
    char szMarker[kPathSize];
    if (!MarkerPath(szDir, szMarker) || access(szMarker, F_OK) != 0) {
        return UPDTMtdMarkerState::None;
    }
    std::string build = "-";
    std::string reason;
    switch (Judge(szCaller, szDir, szMarker, build, reason)) {
    case Verdict::Belongs: return UPDTMtdMarkerState::Kept;
    case Verdict::Unsure:
        // Nothing tells whether the backup is the only good copy of the flash: it stays, and
        // nothing is written from it or over it.
        syslog(LOG_ERR, "%s(%d): marker [%s] of an interrupted update cannot be checked: %s; the flash and the backup are left as they are",
               szCaller, __LINE__, szMarker, reason.c_str());
        return UPDTMtdMarkerState::Unsure;
    case Verdict::Stale: break;
    }
    // Should the removal fail, the fresh backup replaces the backup directory, marker and all.
    const bool removed = UPDTMtdMarkerClear(szCaller, szDir);
    const char *szNext = !removed      ? "it could not be removed"
                         : gGroupUpdate ? "removed, the flash is not backed up (group update)"
                                        : "removed, the flash is backed up afresh";
    syslog(LOG_ERR, "%s(%d): marker [%s] of an interrupted update (build %s) is stale: %s; %s", szCaller, __LINE__,
           szMarker, build.c_str(), reason.c_str(), szNext);
    return UPDTMtdMarkerState::None;
}

bool UPDTMtdMarkerSet(const char *szCaller, bool plan)
{
    char szDir[kPathSize], szMarker[kPathSize];
    if (!UPDTMtdOwnBackupDir(szDir) || !MarkerPath(szDir, szMarker)) {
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
    if (UPDTMtdDirectoryBackupRead(szCaller, szDir, backup) != 1) {
        syslog(LOG_ERR, "%s(%d): no whole FIS directory in the backup in [%s]", szCaller, __LINE__, szDir);
        return false;
    }
    const size_t count = RecordCount(backup);
    const uint64_t digest = RecordsDigest(backup, count);
    Record record;
    record.build = PatchBuild();
    std::string imageFile;
    if (plan && DirectoryImageFile(imageFile)) {
        // The directory's partition takes an image of the patch: the directories it can hold are
        // known by that image's records.
        Bytes bytes;
        if (ReadImage(szCaller, gszPatchDir, imageFile, bytes) != Found::Read) {
            syslog(LOG_ERR, "%s(%d): directory image [%s] of [%s] cannot be read", szCaller, __LINE__,
                   imageFile.c_str(), gszPatchDir);
            return false;
        }
        const size_t records = RecordCount(bytes);
        record.images.push_back({imageFile, records, RecordsDigest(bytes, records)});
    }
    for (int i = 0; plan && i < std::min(gMtdPatchCount, UPDT_MTD_PATCH_ROWS); ++i) {
        const UPDT_PATCH_INFO &row = grgMtdPatchInfo[i];
        if (row.fneedupdate == 0 || row.part == nullptr) {
            continue;
        }
        record.planned.push_back({std::string(row.part, strnlen(row.part, kNameSize - 1)), row.start, row.size, row.datalen});
    }
    std::string text(kHeader);
    char line[96];
    std::snprintf(line, sizeof line, "\nbuild %s\ndirectory %zu %016llx\n", record.build.c_str(), count,
                  static_cast<unsigned long long>(digest));
    text += line;
    for (const Image &image : record.images) {
        std::snprintf(line, sizeof line, "image %zu %016llx ", image.records, static_cast<unsigned long long>(image.digest));
        text += line + image.file + "\n";
    }
    for (const Planned &p : record.planned) {
        std::snprintf(line, sizeof line, "entry %08x %08x %08x ", p.flashBase, p.size, p.dataLength);
        text += line + p.name + "\n";
    }
    // The record that every run reads goes first: a marker never stands where no run from
    // another patch directory would find it.
    return UPDTMtdRecordWrite(szCaller, szDir) && WriteMarker(szCaller, szDir, szMarker, text);
}

bool UPDTMtdMarkerClear(const char *szCaller, const char *szDir)
{
    char szMarker[kPathSize];
    if (!MarkerPath(szDir, szMarker)) {
        return false;
    }
    // The marker first: a record without its marker is stale at the next run, never the reverse.
    const bool removed = unlink(szMarker) == 0;
    if (!removed && errno != ENOENT) {
        syslog(LOG_ERR, "%s(%d): fail to remove [%s] (%m)", szCaller, __LINE__, szMarker);
        return false;
    }
    if (removed && !UPDTSyncDir(szCaller, UPDTMtdFd(open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC)).get(), szDir)) {
        return false;
    }
    UPDTMtdRecordDrop(szCaller, szDir);
    return true;
}
