// Cached answer: a dual-head system. The first process to ask leaves the answer in a marker
// file in /tmp for every later one.
#include <unistd.h>

#include "vlibc/conf.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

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
            ERROR_AT("Failed to touch '%s'", szMarker);
        }
    }
    gSupportDualHead = answer;
    return answer;
}
