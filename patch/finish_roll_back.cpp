// The helpers below log under the name of the operation they serve.
#define UNIT_LOG_OP "UPDTFinishRollBack"

#include "mtd_patch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <vector>

#include "internal_digest.h"
#include "internal_mtd.h"
#include "updt/state.h"
#include "vlibc/log.h"

namespace {

constexpr size_t kPathSize = 256;
// A patch holding it writes no flash, so it rewrites no partition.
constexpr const char *kNoFlashUpdate = "noflashupdate";

std::string gUnresolved;
std::vector<std::string> gUnresolvedParts;

// Where an interrupted update is found: the backup its record names (found 1), and this run's own
// backup directory when it holds a marker that no record names (a run whose root was a ramdisk
// keeps no record).
struct Interrupted {
    int found = 0;
    UPDT_RECORD record;
    char szOwn[kPathSize] = {};
    bool own = false;
};

// The one look-up of the finishing and of the question whether there is anything to finish;
// false when the run's own backup path does not fit.
bool LookUp(const char *szCaller, Interrupted &at)
{
    at.found = UPDTMtdRecordRead(szCaller, at.record);
    if (!UPDTMtdOwnBackupDir(at.szOwn)) {
        return false;
    }
    at.own = (at.found != 1 || at.record.dir != at.szOwn) && UPDTMtdMarkerPresent();
    return true;
}

// Whether the partition reads, at the place the record gives it, as the digest recorded for it.
bool ReadsAsRecorded(const UPDT_RECORD_ITEM &item)
{
    const char *szDevice = SzUPDTGetDeviceByName(item.name.c_str());
    mtd_info_user info{};
    uint64_t digest = 0;
    if (szDevice == nullptr || item.offset > UINT32_MAX || item.size > UINT32_MAX ||
        VEXAMTDModifyPartitionSize(szDevice, static_cast<uint32_t>(item.offset), static_cast<uint32_t>(item.size)) != 0 ||
        VEXAMTDGetDeviceInfo(szDevice, &info, sizeof info) != 0 || info.size != item.size ||
        !UPDTDigestDescriptor(UPDTMtdFd(open(szDevice, O_RDONLY | O_CLOEXEC)).get(), &digest)) {
        ERROR_OP_LINE("[%s] cannot be read at 0x%llX+0x%llX (%m)", item.name.c_str(),
                      static_cast<unsigned long long>(item.offset), static_cast<unsigned long long>(item.size));
        return false;
    }
    return digest == item.digest;
}

// Whether this run rewrites each named partition: the patch writes the flash and brings the image
// of the partition's row (the row is then written, or the write refuses before its first erase).
bool Rewrites(const std::vector<std::string> &names)
{
    char szPath[kPathSize];
    struct stat st {};
    if (!UPDTMtdFormat(szPath, sizeof szPath, "%s/%s", gszPatchDir, kNoFlashUpdate) || access(szPath, F_OK) == 0) {
        return false;
    }
    for (const std::string &name : names) {
        bool rewritten = false;
        for (int i = 0; i < std::min(gMtdPatchCount, UPDT_MTD_PATCH_ROWS) && !rewritten; ++i) {
            const UPDT_PATCH_INFO &row = grgMtdPatchInfo[i];
            rewritten = row.part != nullptr && row.file != nullptr && strcasecmp(row.part, name.c_str()) == 0 &&
                        UPDTMtdFormat(szPath, sizeof szPath, "%s/%s", gszPatchDir, row.file) && stat(szPath, &st) == 0;
        }
        if (!rewritten) {
            return false;
        }
    }
    return true;
}

// The backup of the interrupted update is gone (its volume removed, or not mounted yet): the flash
// is judged by what the record holds. Each partition that does not read as recorded at its place
// differs; the directory is written back from the record when it differs and the record keeps it.
// A flash that holds the recorded set drops the record; one that differs lets this run go on only
// when it rewrites each partition that differs, and its verify then proves the set whole.
bool FinishWithoutBackup(const UPDT_RECORD &record)
{
    const char *szDir = record.dir.c_str();
    std::vector<std::string> differ;
    std::vector<uint8_t> directory;   // to write back from the record
    if (record.items.empty()) {
        ERROR_OP_LINE("the record of the backup [%s] holds nothing to judge the flash by: every partition is taken as "
                      "differing from the set backed up there", szDir);
        for (int i = 0; i < std::min(gMtdPatchCount, UPDT_MTD_PATCH_ROWS); ++i) {
            if (grgMtdPatchInfo[i].part != nullptr) {
                differ.emplace_back(grgMtdPatchInfo[i].part);
            }
        }
    }
    for (const UPDT_RECORD_ITEM &item : record.items) {
        if (ReadsAsRecorded(item)) {
            continue;
        }
        // The directory: its records as kept, erased after them, must read as its digest.
        const char *szDevice = SzUPDTGetDeviceByName(item.name.c_str());
        if (szDevice != nullptr && std::strcmp(szDevice, gszDevMtdPartition) == 0 && !record.bytes.empty() &&
            item.size >= record.bytes.size() && item.size <= UPDT_MTD_PARTITION_MAX) {
            std::vector<uint8_t> whole(record.bytes);
            whole.resize(item.size, 0xFF);
            if (UPDTDigestBytes(std::as_bytes(std::span(whole))) == item.digest) {
                directory = std::move(whole);
                continue;
            }
        }
        differ.push_back(item.name);
    }
    std::string names;
    for (const std::string &name : differ) {
        names += (names.empty() ? "" : ", ") + name;
    }
    if (!differ.empty() && !Rewrites(differ)) {
        ERROR_OP_LINE("the backup [%s] of an interrupted update is gone (its volume removed or not mounted?) and [%s] "
                      "differ from the set it held: nothing is written and its record is kept, for the backup to "
                      "come back or a release that rewrites each of them", szDir, names.c_str());
        return false;
    }
    if (!directory.empty() && !UPDTMtdDirectoryPutBack(UNIT_LOG_OP, directory, "the record of the backup")) {
        ERROR_OP_LINE("the FIS directory could not be written back from the record of [%s], which is kept", szDir);
        return false;
    }
    if (differ.empty()) {
        ERROR_OP_LINE("the backup [%s] of an interrupted update is gone, and the flash holds the set it held: its record is "
                      "dropped", szDir);
        UPDTMtdRecordDrop(UNIT_LOG_OP, szDir);
        return true;
    }
    ERROR_OP_LINE("the backup [%s] of an interrupted update is gone and [%s] differ from the set it held: this run "
                  "rewrites each of them, takes no backup of a flash that holds no complete set, and keeps the record "
                  "until its write is verified", szDir, names.c_str());
    gUnresolved = record.dir;
    gUnresolvedParts.swap(differ);
    return true;
}

// The interrupted update whose backup is in szDir, if any, rolled back to the end; record is the
// one naming it, null for this run's own backup directory that no record names.
bool FinishFrom(const char *szDir, const UPDT_RECORD *record)
{
    const UPDTMtdFd dir(UPDTPrivateDirOpen(UNIT_LOG_OP, szDir));
    if (dir.get() < 0) {
        if (errno != ENOENT) {
            return false;   // not ours: nothing is written from it, nor over the flash it stands for
        }
        return record == nullptr || FinishWithoutBackup(*record);
    }
    // A backup that is not what its run recorded is never written to the flash, nor is its
    // marker judged: whatever replaced it may not decide that the flash be taken as it stands.
    if (record != nullptr && !UPDTMtdRestoreBackup(UNIT_LOG_OP, szDir, dir.get(), record, true)) {
        ERROR_OP_LINE("the backup in [%s] is not the one its record describes: nothing is written, the backup and the "
                      "record are kept", szDir);
        return false;
    }
    switch (UPDTMtdMarkerBelongs(UNIT_LOG_OP, szDir)) {
    case UPDTMtdMarkerState::Unsure: return false;
    case UPDTMtdMarkerState::None:
        // No marker (cleared after a complete set, or stale and removed): its record goes too.
        UPDTMtdRecordDrop(UNIT_LOG_OP, szDir);
        return true;
    case UPDTMtdMarkerState::Kept: break;
    }
    ERROR_OP_LINE("an earlier update was interrupted while the flash was not a complete set: finishing its rollback from [%s]",
                  szDir);
    if (!UPDTMtdRestoreBackup(UNIT_LOG_OP, szDir, dir.get(), record)) {
        ERROR_OP_LINE("the interrupted rollback from [%s] could not be finished, its backup is kept", szDir);
        return false;
    }
    ERROR_OP_LINE("the interrupted rollback from [%s] is finished: the flash holds the set backed up there", szDir);
    return true;
}

}  // namespace

const char *UPDTMtdUnresolved()
{
    return gUnresolved.empty() ? nullptr : gUnresolved.c_str();
}

bool UPDTMtdUnresolvedDiffers(const char *szPart)
{
    for (const std::string &name : gUnresolvedParts) {
        if (szPart != nullptr && !gUnresolved.empty() && strcasecmp(name.c_str(), szPart) == 0) {
            return true;
        }
    }
    return false;
}

int UPDTFinishRollBack(void)
{
    gUnresolved.clear();
    gUnresolvedParts.clear();
    Interrupted at;
    if (!LookUp(UNIT_LOG_OP, at)) {
        ERROR_OP_LINE("backup path in [%s] too long", gszPatchDir);
        return -1;
    }
    if (at.found < 0) {
        // What stands at the record's name cannot be read: it may name the only good copy of a
        // torn flash, so nothing is written and it is not replaced.
        ERROR_OP_LINE("the record of an interrupted update cannot be read: nothing is written, it is kept as it is");
        return -1;
    }
    if (at.found == 1 && !FinishFrom(at.record.dir.c_str(), &at.record)) {
        return -1;
    }
    return at.own && !FinishFrom(at.szOwn, nullptr) ? -1 : 0;
}

int UPDTRollBackPending(void)
{
    // Only looked at: nothing is judged or logged unless a record stands there that is not the
    // run's own.
    Interrupted at;
    // A record that cannot be read counts: the finishing then refuses and says why.
    return LookUp("UPDTRollBackPending", at) && (at.found != 0 || at.own) ? 1 : 0;
}
