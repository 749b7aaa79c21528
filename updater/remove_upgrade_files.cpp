// Removes from the upgrade volume what the post-action places there. The volume's
// "checksum.vexa" stays; failures are logged and the removal goes on.
#include "post_action.h"

#include <cstdio>

#include "internal_post_action.h"
#include "updt.h"
#include "vlibc/log.h"

namespace {

struct PlacedItem {
    const char *szName;
    bool fFile;  // placed as a file, else as a directory
};

constexpr PlacedItem kPlacedItems[] = {
    {"VexaUpgrade.tar", true},
    {"VexaUpgrade.tar.gz", true},
    {"VexaUpgradePackages", false},
    {"VexaUpgradeIndexdb.txz", true},
    {"VexaUpgradeVexahdpackImg.txz", true},
};

}  // namespace

// Only the run's own kind of item is removed: a mount point or what a link names is never
// entered, and a directory with content (which may be the user's) steps aside instead.
void UPDTRemoveUpgradeFiles()
{
    for (const PlacedItem &item : kPlacedItems) {
        if (UPDTClearPlacedName(gszUpgradeVolume, item.szName, item.fFile) == UPDTClearResult::kClear) {
            continue;
        }
        char szPath[4096];
        std::snprintf(szPath, sizeof szPath, "%s/%s", gszUpgradeVolume, item.szName);
        if (item.fFile) {
            ERROR_AT("unlink %s fail [%m]", szPath);
        } else {
            ERROR_AT("remove %s fail [%m]", szPath);
        }
    }
}
