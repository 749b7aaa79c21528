#include "internal_mtd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

#include "updt/state.h"
#include "updt/status.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

std::string_view UPDTMtdRecordName(const FIS_DIR_ENTRY &entry)
{
    return {entry.name, strnlen(entry.name, sizeof entry.name)};
}

bool UPDTMtdFormat(char *szBuffer, size_t size, const char *szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    const int n = std::vsnprintf(szBuffer, size, szFormat, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= size) {
        if (size > 0) {
            szBuffer[0] = '\0';
        }
        return false;
    }
    return true;
}

int UPDTMtdExec(const char *szPath, const char *a1, const char *a2, const char *a3)
{
    // The child keeps the working directory (the patch directory) but none of our descriptors.
    constexpr int kFlags = VLIBC_FORK_STDIO_NULL | VLIBC_FORK_CLOSE_LOCK_FILES | VLIBC_FORK_CLOSE_ALL_FDS;
    return VLIBCProcExecl(szPath, kFlags, a1, a2, a3, static_cast<const char *>(nullptr));
}

int UPDTMtdRun(const char *szCommand, const char *szPath, const char *a1, const char *a2, const char *a3)
{
    const int rc = UPDTMtdExec(szPath, a1, a2, a3);
    if (rc != 0) {
        // The command runner's own line: log readers look for it whichever way a command ran.
        ERROR_AT("%s(%d): failed to execute cmd=[%s], ret = %d", "UPDTExecute", __LINE__, szCommand, rc);
        return -1;
    }
    return 0;
}

namespace {

// While a flash write runs, the last value it wrote: the value moves about forty times in a
// write of thousands of chunks, and rewriting the same text changes nothing but costs a lock.
bool gReportOnChange = false;
int gLastReported = -1;

}  // namespace

UPDTMtdProgressOnChange::UPDTMtdProgressOnChange()
{
    gReportOnChange = true;
    gLastReported = -1;
}

UPDTMtdProgressOnChange::~UPDTMtdProgressOnChange()
{
    gReportOnChange = false;
    gLastReported = -1;
}

ssize_t UPDTMtdReadUpTo(int fd, char *pBuffer, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t n = read(fd, pBuffer + done, count - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

void UPDTMtdProgressReport()
{
    // Nothing to weigh (every image empty): the write has not advanced.
    uint64_t value = 60;
    if (gProgressTotal > 0) {
        // Past the total (repeated attempts) the value is capped anyway; this keeps the product in range.
        value = gProgressDone >= gProgressTotal ? 100 : 60 + gProgressDone * 40 / gProgressTotal;
    }
    const int shown = static_cast<int>(std::min<uint64_t>(value, 100));
    if (gReportOnChange && shown == gLastReported) {
        return;
    }
    // A write that failed (lock busy) is tried again at the next report.
    const bool written = UPDTSetProgress('P', shown) == 0;
    gLastReported = written ? shown : -1;
}

VEXA_MTD_FIS_ENTRY UPDTMtdFisEntryMake(std::string_view name, uint32_t flashBase, uint32_t size, uint32_t dataLength)
{
    VEXA_MTD_FIS_ENTRY entry{};
    std::memcpy(entry.name, name.data(), std::min(name.size(), sizeof entry.name - 1));
    entry.flash_base = flashBase;
    entry.size = size;
    entry.data_length = dataLength;
    return entry;
}
