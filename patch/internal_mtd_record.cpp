// The record of an interrupted flash update, one of the run's records (updt/record.h). The marker
// lives in the interrupted run's patch directory, which a run from another patch directory
// (another volume, another unpacked patch) never looks at; this record it finds, and it survives a
// reboot, which "/tmp" does not.
#include "internal_mtd.h"
#include "updt/record.h"

#include <cstring>

int UPDTMtdRecordRead(const char *szCaller, char (&szDir)[256])
{
    UPDT_RECORD record;
    const int found = UPDTRecordRead(szCaller, UPDT_MTD_RECORD_NAME, record);
    if (found != 1) {
        return found;
    }
    // The record never holds a longer path: it is read only as it was written.
    std::memcpy(szDir, record.dir.c_str(), record.dir.size() + 1);
    return 1;
}

bool UPDTMtdRecordWrite(const char *szCaller, const char *szDir)
{
    UPDT_RECORD record;
    record.dir = szDir;
    return UPDTRecordWrite(szCaller, UPDT_MTD_RECORD_NAME, record);
}

bool UPDTMtdRecordDrop(const char *szCaller, const char *szDir)
{
    return UPDTRecordDrop(szCaller, UPDT_MTD_RECORD_NAME, szDir);
}
