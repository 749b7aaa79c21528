// The helpers below log under the name of the operation they serve.
#define UNIT_LOG_OP "UPDTRestoreFisDirectory"

#include "mtd_patch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <vector>

#include "internal_mtd.h"
#include "updt/state.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

namespace {

constexpr size_t kPathSize = 256;
constexpr size_t kRecord = sizeof(FIS_DIR_ENTRY);

// The whole partition; false (logged) when it cannot be read.
bool ReadPartition(const char *szDevice, std::vector<uint8_t> &bytes)
{
    UPDTMtdFd fd(open(szDevice, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || UPDTMtdReadUpTo(fd.get(), reinterpret_cast<char *>(bytes.data()), bytes.size()) !=
                            static_cast<ssize_t>(bytes.size())) {
        ERROR_OP_LINE("read [%s] failed (%m)", szDevice);
        return false;
    }
    return true;
}

// The backup, when it holds the whole partition and a directory the run can go on from.
bool ReadBackup(const char *szBackup, std::vector<uint8_t> &bytes)
{
    const UPDTMtdFd fd(VLIBCFileOpenRegular(szBackup, O_NOFOLLOW));
    struct stat st {};
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
        ERROR_OP_LINE("fail to open backup [%s] (%m)", szBackup);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) != bytes.size()) {
        ERROR_OP_LINE("backup [%s] holds %lld bytes, [%s] has %zu", szBackup, static_cast<long long>(st.st_size),
                      gszDevMtdPartition, bytes.size());
        return false;
    }
    if (UPDTMtdReadUpTo(fd.get(), reinterpret_cast<char *>(bytes.data()), bytes.size()) !=
        static_cast<ssize_t>(bytes.size())) {
        ERROR_OP_LINE("read [%s] failed (%m)", szBackup);
        return false;
    }
    if (!UPDTMtdDirectoryValid(bytes)) {
        ERROR_OP_LINE("backup [%s] holds no whole FIS directory", szBackup);
        return false;
    }
    return true;
}

// Erases the partition, programs the backup whole and reads it back.
bool WriteBack(const char *szBackup, const std::vector<uint8_t> &bytes)
{
    const char *szDevice = gszDevMtdPartition;
    if (VEXAMTDUnlock(szDevice) != 0) {
        ERROR_OP("unlock [%s] fail", szDevice);
        return false;
    }
    if (VEXAMTDErasePartition(szDevice) != 0) {
        ERROR_OP("VEXAMTDErasePartition() fail");
        return false;
    }
    {
        UPDTMtdFd fd(open(szDevice, O_WRONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            ERROR_OP_LINE("open [%s] failed (%m)", szDevice);
            return false;
        }
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = pwrite(fd.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                ERROR_OP_LINE("write [%s] at 0x%zX failed (%m)", szDevice, done);
                return false;
            }
            done += static_cast<size_t>(n);
        }
    }
    std::vector<uint8_t> back(bytes.size());
    if (!ReadPartition(szDevice, back) || back != bytes) {
        ERROR_OP_LINE("[%s] does not read back as [%s]", szDevice, szBackup);
        return false;
    }
    return true;
}

}  // namespace

int UPDTRestoreFisDirectory(void)
{
    // Only an update cut off while the flash did not hold a complete set can have left the
    // directory lost or half changed, and only its backup is known to be good; a marker the
    // directory no longer fits was left over a flash set up since, which is not to be touched.
    switch (UPDTMtdMarkerBelongs(UNIT_LOG_OP)) {
    case UPDTMtdMarkerState::None: return 0;
    case UPDTMtdMarkerState::Unsure: return -1;
    case UPDTMtdMarkerState::Kept: break;
    }
    mtd_info_user info{};
    if (VEXAMTDGetDeviceInfo(gszDevMtdPartition, &info, sizeof info) != 0 || info.size < kRecord) {
        ERROR_OP_LINE("fail to get device info of [%s]", gszDevMtdPartition);
        return -1;
    }
    std::vector<uint8_t> flash(info.size);
    // A read error says nothing of what the flash holds: a good directory is never rewritten on it.
    if (!ReadPartition(gszDevMtdPartition, flash)) {
        return -1;
    }
    const bool valid = UPDTMtdDirectoryValid(flash);
    char szBackup[kPathSize];
    std::vector<uint8_t> backup(info.size);
    if (!UPDTMtdDirectoryBackupPath(UNIT_LOG_OP, szBackup) || !ReadBackup(szBackup, backup)) {
        if (valid) {
            ERROR_OP_LINE("FIS directory in [%s] kept as it is, there is no good backup of it", gszDevMtdPartition);
            return 0;
        }
        ERROR_OP_LINE("FIS directory in [%s] is lost and cannot be written back", gszDevMtdPartition);
        return -1;
    }
    if (flash == backup) {
        return 0;
    }
    // Lost, or holding some entries rewritten and others not (partitions that overlap, or a gap
    // the plan would fill differently): the run goes on from the directory of the complete set,
    // as its rollback does.
    if (!WriteBack(szBackup, backup)) {
        ERROR_OP_LINE("FIS directory in [%s] could not be written back from [%s]", gszDevMtdPartition, szBackup);
        return -1;
    }
    if (valid) {
        ERROR_OP_LINE("FIS directory in [%s] was changed by an interrupted update, written back from [%s]",
                      gszDevMtdPartition, szBackup);
    } else {
        ERROR_OP_LINE("FIS directory in [%s] was lost by an interrupted update, written back from [%s]",
                      gszDevMtdPartition, szBackup);
    }
    return 0;
}
