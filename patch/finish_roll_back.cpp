// The helpers below log under the name of the operation they serve.
#define UNIT_LOG_OP "UPDTFinishRollBack"

#include "mtd_patch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>

#include "internal_fis_directory.h"
#include "internal_mtd.h"
#include "updt/state.h"
#include "vlibc/log.h"

namespace {

constexpr size_t kPathSize = 256;
constexpr size_t kRecord = sizeof(FIS_DIR_ENTRY);
constexpr int kAttempts = 3;

// The whole directory partition; false (logged) when it cannot be read.
bool ReadPartition(int fd, const char *szWhat, std::vector<uint8_t> &bytes)
{
    if (fd < 0 || lseek(fd, 0, SEEK_SET) != 0 ||
        UPDTMtdReadUpTo(fd, reinterpret_cast<char *>(bytes.data()), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        ERROR_OP_LINE("read [%s] failed (%m)", szWhat);
        return false;
    }
    return true;
}

// Every partition of the backup in szDir that does not read back as its backup is put back at its
// old place, then the directory's partition whole from its backup; the marker and the record go
// last. False (logged) when any of it did not complete: the marker and the backup stay.
bool Finish(const char *szDir, int dirFd)
{
    ERROR_OP_LINE("an earlier update was interrupted while the flash was not a complete set: finishing its rollback from [%s]",
                  szDir);
    mtd_info_user info{};
    char szPath[kPathSize];
    if (VEXAMTDGetDeviceInfo(gszDevMtdPartition, &info, sizeof info) != 0 || info.size < kRecord ||
        !UPDTMtdDirectoryBackupPath(UNIT_LOG_OP, szDir, szPath)) {
        ERROR_OP_LINE("no backup of the FIS directory in [%s] to finish from", szDir);
        return false;
    }
    const char *szName = std::strrchr(szPath, '/') + 1;
    std::vector<uint8_t> directory(info.size);
    const UPDTMtdFd backup(UPDTMtdBackupFileOpen(UNIT_LOG_OP, dirFd, szName, info.size));
    if (!ReadPartition(backup.get(), szPath, directory) || !UPDTMtdDirectoryValid(directory)) {
        ERROR_OP_LINE("backup [%s] holds no whole FIS directory", szPath);
        return false;
    }
    // Every backup file is judged before anything is written: a torn flash is never half
    // restored from a backup of which a part is not the run's own.
    struct Part {
        FIS_DIR_ENTRY record;
        const char *szDevice;
        std::string file;
    };
    std::vector<Part> parts;
    bool complete = true;
    for (size_t at = 0; at + kRecord <= directory.size() && directory[at] != 0xFF; at += kRecord) {
        Part part{{}, nullptr, {}};
        std::memcpy(&part.record, directory.data() + at, kRecord);
        const std::string name(UPDTMtdRecordName(part.record));
        part.szDevice = SzUPDTGetDeviceByName(name.c_str());
        part.file = "mtd_" + name;
        if (part.szDevice == nullptr) {
            ERROR_OP_LINE("fail to get device path of [%s]", name.c_str());
            complete = false;
        } else if (std::strcmp(part.szDevice, gszDevMtdPartition) != 0) {
            complete = UPDTMtdFd(UPDTMtdBackupFileOpen(UNIT_LOG_OP, dirFd, part.file.c_str(), part.record.size)).get() >= 0 &&
                       complete;
            parts.push_back(part);
        }
    }
    // Partitions first, each at the place its backed-up record gives; one that cannot be put back
    // does not stop the others.
    const bool judged = complete;
    for (const Part &part : parts) {
        if (judged && UPDTMtdRestorePartition(UNIT_LOG_OP, part.szDevice, part.record, szDir, dirFd, part.file.c_str()) != 0) {
            complete = false;
        }
    }
    if (!complete) {
        ERROR_OP_LINE("the interrupted rollback from [%s] could not be finished, its backup is kept", szDir);
        return false;
    }
    // Then the directory: lost, torn or holding entries of the interrupted write, it becomes the
    // backed-up one whole, so that every entry names its partition's old place again.
    std::vector<uint8_t> flash(info.size);
    UPDTMtdFd device(open(gszDevMtdPartition, O_RDONLY | O_CLOEXEC));
    bool restored = ReadPartition(device.get(), gszDevMtdPartition, flash) && flash == directory;
    if (restored) {
        ERROR_OP_LINE("FIS directory in [%s] reads back as its backup [%s], not rewritten", gszDevMtdPartition, szPath);
    }
    for (int attempt = 0; !restored && attempt < kAttempts; ++attempt) {
        restored = UPDTMtdDirectoryWriteWhole(UNIT_LOG_OP, directory);
        ERROR_OP_LINE("FIS directory in [%s] written whole from [%s] and read back, [%d/%d]: %s", gszDevMtdPartition,
                      szPath, attempt + 1, kAttempts, restored ? "done" : "failed");
    }
    if (!restored) {
        ERROR_OP_LINE("the interrupted rollback from [%s] could not be finished, its backup is kept", szDir);
        return false;
    }
    UPDTMtdMarkerClear(UNIT_LOG_OP, szDir);
    ERROR_OP_LINE("the interrupted rollback from [%s] is finished: the flash holds the set backed up there", szDir);
    return true;
}

// The interrupted update whose backup is in szDir, if any, rolled back to the end. named: the
// record named it, so a directory gone (its volume removed) is said and the record dropped.
bool FinishFrom(const char *szDir, bool named)
{
    const UPDTMtdFd dir(UPDTMtdPrivateDirOpen(UNIT_LOG_OP, szDir));
    if (dir.get() < 0) {
        if (errno != ENOENT) {
            return false;   // not ours: nothing is written from it, nor over the flash it stands for
        }
        if (named) {
            // No state a power cut and a removed volume leave may stop every later update.
            ERROR_OP_LINE("the backup [%s] of an interrupted update is gone (its volume removed?): its record is "
                          "dropped, the flash is taken as it stands",
                          szDir);
            UPDTMtdRecordDrop(UNIT_LOG_OP, szDir);
        }
        return true;
    }
    switch (UPDTMtdMarkerBelongs(UNIT_LOG_OP, szDir)) {
    case UPDTMtdMarkerState::Unsure: return false;
    case UPDTMtdMarkerState::None:
        // No marker (cleared after a complete set, or stale and removed): its record goes too.
        UPDTMtdRecordDrop(UNIT_LOG_OP, szDir);
        return true;
    case UPDTMtdMarkerState::Kept: break;
    }
    return Finish(szDir, dir.get());
}

}  // namespace

int UPDTFinishRollBack(void)
{
    // The record names the backup of an interrupted update in whatever patch directory it was
    // taken; the run's own patch directory may hold a marker that no record names.
    char szNamed[kPathSize] = {};
    char szOwn[kPathSize];
    if (UPDTMtdRecordRead(UNIT_LOG_OP, szNamed) == 1 && !FinishFrom(szNamed, true)) {
        return -1;
    }
    if (!UPDTMtdOwnBackupDir(szOwn)) {
        ERROR_OP_LINE("backup path in [%s] too long", gszPatchDir);
        return -1;
    }
    if (std::strcmp(szOwn, szNamed) != 0 && UPDTMtdMarkerPresent() && !FinishFrom(szOwn, false)) {
        return -1;
    }
    return 0;
}
