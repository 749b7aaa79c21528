/*
 * Removes the "nvo-upgrade" entry from the custom configuration list of every installed package
 * service. It enumerates all services, skips empty names and non-packages, then reads, edits and
 * writes back each package's list. Failures are logged per service and the loop goes on, so one
 * bad service does not stop the rest.
 */
#include "upgrade_run.h"


#include "vexa/service.h"
#include "vlibc/error.h"
#include "vlibc/list.h"
#include "vlibc/log.h"

namespace {
constexpr char kUpgradeEntry[] = "nvo-upgrade";

}

void UPDTResetCustomList()
{
    VLIBC_STR_LIST *services = VLIBCListAlloc(1024);
    VLIBC_STR_LIST *custom = VLIBCListAlloc(1024);

    if (services == nullptr || custom == nullptr) {
        ERROR_AT("Failed to alloc list " VLIBC_ERROR_FMT, VLIBC_ERROR_ARGS);
    } else if (VEXAServiceEnum(&services) < 0) {
        ERROR_AT("Failed to enum service " VLIBC_ERROR_FMT, VLIBC_ERROR_ARGS);
    } else {
        for (int i = 0; i < services->count; ++i) {
            const char *name = VLIBCListGet(services, i);
            if (name == nullptr || name[0] == '\0' || VEXAServiceIsPackage(name) != 1) {
                continue;
            }
            // The one list is reused across services: emptying it first keeps one service's
            // entries from being written into another's.
            VLIBCListReset(custom);
            if (VEXAServiceCfgConfigInfoGet(name, VEXA_SERVICECFG_CUSTOM, &custom) < 0) {
                ERROR_AT("Failed to get info of %s " VLIBC_ERROR_FMT, name, VLIBC_ERROR_ARGS);
                continue;
            }
            // A negative index means the entry is absent, and that service's configuration is left
            // unwritten.
            int index = VLIBCListFind(custom, kUpgradeEntry);
            if (index < 0) {
                continue;
            }
            // The set runs only after a successful removal. Only the one index found is removed,
            // so any other copy stays.
            if (VLIBCListRemove(custom, index) == nullptr ||
                VEXAServiceCfgConfigInfoSet(name, VEXA_SERVICECFG_CUSTOM, custom) < 0) {
                ERROR_AT("Failed to reset %s " VLIBC_ERROR_FMT, name, VLIBC_ERROR_ARGS);
            }
        }
    }
    VLIBCListFree(services);
    VLIBCListFree(custom);
}
