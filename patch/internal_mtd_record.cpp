// The record of an interrupted flash update, one of the run's records (updt/record.h). The marker
// lives in the interrupted run's patch directory, which a run from another patch directory
// (another volume, another unpacked patch) never looks at; this record it finds, and it survives a
// reboot, which "/tmp" does not. What it holds of the backup lets a later run judge the backup it
// finds, and the flash when the backup is gone.
#include "internal_digest.h"
#include "internal_mtd.h"

#include <cstring>
#include <syslog.h>

namespace {

constexpr size_t kRecord = sizeof(FIS_DIR_ENTRY);
// The directory's records are kept whole up to this size; a directory of more records is judged
// by its digest alone.
constexpr size_t kKeptMax = 16 * 1024;

}  // namespace

int UPDTMtdRecordRead(const char *szCaller, UPDT_RECORD &record)
{
    return UPDTRecordRead(szCaller, UPDT_MTD_RECORD_NAME, record);
}

bool UPDTMtdRecordWrite(const char *szCaller, const char *szDir)
{
    std::vector<uint8_t> directory;
    if (UPDTMtdDirectoryBackupRead(szCaller, szDir, directory) != 1) {
        syslog(LOG_ERR, "%s(%d): no whole FIS directory in the backup in [%s]", szCaller, __LINE__, szDir);
        return false;
    }
    UPDT_RECORD record;
    record.dir = szDir;
    size_t at = 0;
    for (; at + kRecord <= directory.size() && directory[at] != 0xFF; at += kRecord) {
        FIS_DIR_ENTRY entry;
        std::memcpy(&entry, directory.data() + at, kRecord);
        UPDT_RECORD_ITEM item{std::string(UPDTMtdRecordName(entry)), entry.flash_base, entry.size, 0};
        char szPath[256];
        if (!UPDTMtdFormat(szPath, sizeof szPath, "%s/mtd_%s", szDir, item.name.c_str()) ||
            !UPDTDigestFile(szPath, &item.digest)) {
            syslog(LOG_ERR, "%s(%d): backup [%s/mtd_%s] cannot be read (%m)", szCaller, __LINE__, szDir, item.name.c_str());
            return false;
        }
        record.items.push_back(std::move(item));
    }
    if (at <= kKeptMax) {
        record.bytes.assign(directory.begin(), directory.begin() + static_cast<ptrdiff_t>(at));
    }
    return UPDTRecordWrite(szCaller, UPDT_MTD_RECORD_NAME, record);
}

bool UPDTMtdRecordDrop(const char *szCaller, const char *szDir)
{
    return UPDTRecordDrop(szCaller, UPDT_MTD_RECORD_NAME, szDir);
}
