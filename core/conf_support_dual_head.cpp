// Cached answer: a dual-head system. The first process to ask leaves the answer in a marker
// file in /tmp for every later one.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "internal_trusted_path.h"
#include "vlibc/conf.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

int gSupportDualHead = -1;

namespace {

// Anyone may create a file in /tmp: a marker answers only when root (or this user) made it. One
// of another user would decide whether a failed recover patch stops an update.
bool MarkerCounts(const char *szMarker)
{
    struct stat st {};
    if (access(szMarker, F_OK) != 0 || lstat(szMarker, &st) != 0) {
        return false;
    }
    if (VLIBCOwnerIsTrusted(st.st_uid)) {
        return true;
    }
    ERROR_AT("'%s' of uid %u ignored: only root's marker answers", szMarker, static_cast<unsigned>(st.st_uid));
    return false;
}

// Before the answer is left for other processes, which look only at whether a marker exists,
// another user's entry at either name steps aside, still theirs.
void ClearOthersMarker(const char *szMarker)
{
    struct stat st {};
    if (lstat(szMarker, &st) != 0 || VLIBCOwnerIsTrusted(st.st_uid)) {
        return;
    }
    char szAside[PATH_MAX];
    if (VLIBCFileMoveAside(szMarker, szAside, sizeof szAside) != 0) {
        ERROR_AT("cannot move '%s' of uid %u aside (%m)", szMarker, static_cast<unsigned>(st.st_uid));
        return;
    }
    ERROR_AT("moved '%s' of uid %u aside to '%s'", szMarker, static_cast<unsigned>(st.st_uid), szAside);
}

}  // namespace

int VLIBCConfSupportDualHead()
{
    if (gSupportDualHead != -1) {
        return gSupportDualHead;
    }
    int answer = 0;
    if (MarkerCounts(VLIBC_DUALHEAD_MARKER)) {
        answer = 1;
    } else if (MarkerCounts(VLIBC_NOT_DUALHEAD_MARKER)) {
        answer = 0;
    } else {
        answer = VLIBCFileCheckKeyValue(VLIBC_CONF_FILE, "support_dual_head", "yes", 0) == 1 ? 1 : 0;
        ClearOthersMarker(VLIBC_DUALHEAD_MARKER);
        ClearOthersMarker(VLIBC_NOT_DUALHEAD_MARKER);
        const char *szMarker = answer ? VLIBC_DUALHEAD_MARKER : VLIBC_NOT_DUALHEAD_MARKER;
        if (VLIBCFileTouch(szMarker) != 0) {
            ERROR_AT("Failed to touch '%s'", szMarker);
        }
    }
    gSupportDualHead = answer;
    return answer;
}
