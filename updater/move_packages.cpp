// The patch's packages, index database and image archive, moved onto the upgrade volume.
#include <cerrno>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "internal_post_action.h"
#include "updt.h"
#include "vlibc/proc.h"

namespace {

struct PackageItem {
    const char *szName;    // in the patch directory
    const char *szTarget;  // on the upgrade volume
};

constexpr PackageItem kPackageItems[] = {
    {"packages", "VexaUpgradePackages"},
    {"indexdb.txz", "VexaUpgradeIndexdb.txz"},
    {"vexahdpack_img.txz", "VexaUpgradeVexahdpackImg.txz"},
};

// Removes whatever stands at a target of the move; false when something is still there.
bool ClearTarget(const char *szTarget)
{
    struct stat64 st {};
    if (lstat64(szTarget, &st) != 0) {
        return errno == ENOENT;
    }
    const int status = VLIBCProcExec("/bin/rm", "-rf", szTarget, nullptr, nullptr);
    if (status != 0 || lstat64(szTarget, &st) == 0) {
        syslog(LOG_ERR, "%s:%d remove %s fail [%d]", __FILE_NAME__, __LINE__, szTarget, status);
        return false;
    }
    syslog(LOG_ERR, "%s:%d removed %s of an earlier update", __FILE_NAME__, __LINE__, szTarget);
    return true;
}

}  // namespace

// Moves what the patch holds of its packages, index database and image archive; failures are
// logged and the other items still moved.
void UPDTMovePackages()
{
    UPDTSetProgress('C', 70);
    for (const PackageItem &item : kPackageItems) {
        char szSource[4096];
        char szTarget[4096];
        if (!UPDTFormat(szSource, "%s/%s", gszPatchDir, item.szName) ||
            !UPDTFormat(szTarget, "%s/%s", gszUpgradeVolume, item.szTarget)) {
            syslog(LOG_ERR, "%s:%d mv %s to %s/%s fail.", __FILE_NAME__, __LINE__, item.szName, gszUpgradeVolume,
                   item.szTarget);
            continue;
        }
        if (access(szSource, F_OK) != 0) {
            continue;
        }
        if (!UPDTPackageItemIsTakeable(item.szName, szSource)) {
            syslog(LOG_ERR, "%s:%d mv %s to %s/%s fail.", __FILE_NAME__, __LINE__, item.szName, gszUpgradeVolume,
                   item.szTarget);
            continue;
        }
        // mv would put the item inside a directory (or the directory a link names) that an
        // earlier run left at the target: whatever stands there goes first.
        if (!ClearTarget(szTarget) ||
            VLIBCProcExecl("/bin/mv", 0, "-f", szSource, szTarget, static_cast<const char *>(nullptr)) != 0) {
            syslog(LOG_ERR, "%s:%d mv %s to %s/%s fail.", __FILE_NAME__, __LINE__, item.szName, gszUpgradeVolume,
                   item.szTarget);
        }
    }
}
