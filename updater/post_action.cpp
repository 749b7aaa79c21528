// The post-action of an upgrade run, in the patch directory: the recover patch on the system
// partition, then the root archive with its checksum line and the patch's packages on the
// upgrade volume. Each step has a unit of its own; this one keeps their order.
#include "post_action.h"


#include "internal_post_action.h"
#include "result_codes.h"
#include "vlibc/conf.h"
#include "vlibc/log.h"

int UPDTPostAction(const UPDT_PATCH_VERSION *patch, int alwaysDecompress)
{
    const UPDT_PATCH_VERSION none{};
    const UPDT_PATCH_VERSION &version = patch != nullptr ? *patch : none;

    UPDTRecoverSwap swap;
    if (VLIBCConfIsUsbkelp() != 1 && !UPDTRecoverPatch(&swap) && VLIBCConfSupportDualHead() == 1) {
        ERROR_AT("Failed to backup image");
        return UPDT_RESULT_RECOVER_PATCH;
    }
    // The recover patch must describe the system the run leaves: the new one takes the earlier
    // one's place only once the placement has finished.
    if (!UPDTPlaceRootArchive(version, alwaysDecompress)) {
        UPDTRemoveUpgradeFiles();
        ERROR_AT("Fail to move/extract hda1 and packages!!");
        UPDTRecoverPatchSettle(&swap, false);
        return UPDT_RESULT_PLACEMENT;
    }
    if (!UPDTRecoverPatchSettle(&swap, true) && VLIBCConfSupportDualHead() == 1) {
        UPDTRemoveUpgradeFiles();
        ERROR_AT("Failed to backup image");
        return UPDT_RESULT_RECOVER_PATCH;
    }
    UPDTMovePackages();
    return UPDT_RESULT_OK;
}
