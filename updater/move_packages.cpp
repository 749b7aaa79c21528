// The patch's packages, index database and image archive, moved onto the upgrade volume.
#include <cstdio>
#include <unistd.h>

#include "internal_post_action.h"
#include "updt.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

namespace {

struct PackageItem {
    const char *szName;    // in the patch directory
    const char *szTarget;  // on the upgrade volume
    bool fFile;            // a file, else a directory
};

constexpr PackageItem kPackageItems[] = {
    {"packages", "VexaUpgradePackages", false},
    {"indexdb.txz", "VexaUpgradeIndexdb.txz", true},
    {"vexahdpack_img.txz", "VexaUpgradeVexahdpackImg.txz", true},
};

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
            ERROR_AT("mv %s to %s/%s fail.", item.szName, gszUpgradeVolume, item.szTarget);
            continue;
        }
        if (access(szSource, F_OK) != 0) {
            continue;
        }
        if (!UPDTPackageItemIsTakeable(item.szName, szSource)) {
            ERROR_AT("mv %s to %s/%s fail.", item.szName, gszUpgradeVolume, item.szTarget);
            continue;
        }
        // mv would put the item inside a directory (or the directory a link names) that stands at
        // the target: the name is cleared first, and a file system mounted there keeps it.
        if (!UPDTClearVolumeNameFor(item.szTarget, item.fFile, item.szName, "moved") ||
            VLIBCProcExecl("/bin/mv", 0, "-f", szSource, szTarget, static_cast<const char *>(nullptr)) != 0) {
            ERROR_AT("mv %s to %s/%s fail.", item.szName, gszUpgradeVolume, item.szTarget);
        }
    }
}
