// Link-time stand-ins for operations that other branches provide (pending.h). Each fails
// clearly; remove it when the real one lands.
#include "pending.h"

#include <syslog.h>

namespace {
void NotAvailable(const char *name)
{
    syslog(LOG_ERR, "%s:%d %s is not available in this build", __FILE_NAME__, __LINE__, name);
}
}  // namespace

int FSInfoGetByPath(const char *, FS_INFO **) { NotAvailable("FSInfoGetByPath"); return -1; }
void FSInfoFree(FS_INFO *) {}
