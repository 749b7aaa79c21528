// Cached answer: a dual-head system. The first process to ask leaves the answer in a marker
// file in /tmp for every later one.
#include <syslog.h>
#include <unistd.h>

#include "vlibc/conf.h"
#include "vlibc/file.h"

int gSupportDualHead = -1;

int VLIBCConfSupportDualHead()
{
    if (gSupportDualHead != -1) {
        return gSupportDualHead;
    }
    int answer = 0;
    if (access(VLIBC_DUALHEAD_MARKER, F_OK) == 0) {
        answer = 1;
    } else if (access(VLIBC_NOT_DUALHEAD_MARKER, F_OK) == 0) {
        answer = 0;
    } else {
        answer = VLIBCFileCheckKeyValue(VLIBC_CONF_FILE, "support_dual_head", "yes", 0) == 1 ? 1 : 0;
        const char *szMarker = answer ? VLIBC_DUALHEAD_MARKER : VLIBC_NOT_DUALHEAD_MARKER;
        if (VLIBCFileTouch(szMarker) != 0) {
            syslog(LOG_ERR, "%s:%d Failed to touch '%s'", __FILE_NAME__, __LINE__, szMarker);
        }
    }
    gSupportDualHead = answer;
    return answer;
}
