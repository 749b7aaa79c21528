// Removes from the upgrade volume what the post-action places there. The volume's
// "checksum.vexa" stays; failures are logged and the removal goes on.
#include "post_action.h"

#include <cstdio>
#include <syslog.h>
#include <unistd.h>

#include "updt.h"
#include "vlibc/proc.h"

namespace {

struct PlacedItem {
    const char *szName;
    bool fDirectory;  // removed with "rm -rf", else unlinked
};

constexpr PlacedItem kPlacedItems[] = {
    {"VexaUpgrade.tar", false},
    {"VexaUpgrade.tar.gz", false},
    {"VexaUpgradePackages", true},
    {"VexaUpgradeIndexdb.txz", false},
    {"VexaUpgradeVexahdpackImg.txz", false},
};

}  // namespace

void UPDTRemoveUpgradeFiles()
{
    for (const PlacedItem &item : kPlacedItems) {
        char szPath[4096];
        const int n = snprintf(szPath, sizeof szPath, "%s/%s", gszUpgradeVolume, item.szName);
        if (n < 0 || static_cast<size_t>(n) >= sizeof szPath) {
            syslog(LOG_ERR, "%s:%d path of %s under %s is too long", __FILE_NAME__, __LINE__, item.szName,
                   gszUpgradeVolume);
            continue;
        }
        if (access(szPath, F_OK) != 0) {
            continue;
        }
        if (item.fDirectory) {
            if (VLIBCProcExec("/bin/rm", "-rf", szPath, nullptr, nullptr) != 0) {
                syslog(LOG_ERR, "%s:%d remove %s fail [%m]", __FILE_NAME__, __LINE__, szPath);
            }
        } else if (unlink(szPath) != 0) {
            syslog(LOG_ERR, "%s:%d unlink %s fail [%m]", __FILE_NAME__, __LINE__, szPath);
        }
    }
}
