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

// Anyone may create a file in /tmp: a marker answers only when it is root's (or this user's) own
// regular file with no other name. One of another user, or a second name that another user gave a
// file of root's (where the kernel lets anyone link any file), would decide whether a failed
// recover patch stops an update. A mount another user made at the name is detached first.
bool MarkerCounts(const char *szMarker)
{
    VLIBCFileDetachOthersMount(szMarker);
    struct stat st {};
    if (lstat(szMarker, &st) != 0) {
        return false;
    }
    if (!VLIBCOwnerIsTrusted(st.st_uid)) {
        ERROR_AT("'%s' of uid %u ignored: only root's marker answers", szMarker, static_cast<unsigned>(st.st_uid));
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        ERROR_AT("'%s' ignored: a %s with %lu links, not a marker", szMarker, VLIBCFileKindName(st.st_mode),
                 static_cast<unsigned long>(st.st_nlink));
        return false;
    }
    return true;
}

// Before the answer is left for other processes, which look only at whether a marker exists,
// what stands at either name without counting goes: another user's entry steps aside, still
// theirs; root's own name (a second name of another file, a link) is removed, and the file it
// names stays. Root's own directory stays.
void ClearMarkerName(const char *szMarker)
{
    struct stat st {};
    if (lstat(szMarker, &st) != 0) {
        return;
    }
    if (!VLIBCOwnerIsTrusted(st.st_uid)) {
        char szAside[PATH_MAX];
        if (VLIBCFileMoveAside(szMarker, szAside, sizeof szAside) != 0) {
            ERROR_AT("cannot move '%s' of uid %u aside (%m)", szMarker, static_cast<unsigned>(st.st_uid));
            return;
        }
        ERROR_AT("moved '%s' of uid %u aside to '%s'", szMarker, static_cast<unsigned>(st.st_uid), szAside);
        return;
    }
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1)) {
        return;
    }
    if (unlink(szMarker) != 0) {
        ERROR_AT("cannot remove '%s' (%m)", szMarker);
        return;
    }
    ERROR_AT("removed '%s', a %s with %lu links", szMarker, VLIBCFileKindName(st.st_mode),
             static_cast<unsigned long>(st.st_nlink));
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
        ClearMarkerName(VLIBC_DUALHEAD_MARKER);
        ClearMarkerName(VLIBC_NOT_DUALHEAD_MARKER);
        const char *szMarker = answer ? VLIBC_DUALHEAD_MARKER : VLIBC_NOT_DUALHEAD_MARKER;
        if (VLIBCFileTouch(szMarker) != 0) {
            ERROR_AT("Failed to touch '%s'", szMarker);
        }
    }
    gSupportDualHead = answer;
    return answer;
}
