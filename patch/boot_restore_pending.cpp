#include "boot_patch.h"
#include "internal_boot.h"

int VEXABootRestorePending(void)
{
    // Only looked at: nothing is judged or logged unless something stands at the record's name.
    UPDT_RECORD record;
    return UPDTRecordRead("VEXABootRestorePending", VEXA_BOOT_RECORD_NAME, record) != 0 ? 1 : 0;
}
