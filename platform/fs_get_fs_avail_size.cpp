// Free bytes of the file system that holds a path.
#include <sys/statfs.h>
#include <syslog.h>

#include "vexa/fs.h"

uint64_t VEXAFSGetFSAvailSize(const char *szPath)
{
    if (szPath == nullptr) {
        syslog(LOG_ERR, "%s(%d)bad parameter", __FILE_NAME__, __LINE__);
        return 0;
    }
    struct statfs64 st {};
    if (statfs64(szPath, &st) != 0) return 0;
    return static_cast<uint64_t>(st.f_bsize) * static_cast<uint64_t>(st.f_bavail);
}
