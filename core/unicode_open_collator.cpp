#include "internal_icu.h"
#include "vlibc/error.h"
#include "vlibc/unicode.h"

// Opened on first use and kept, never closed, for the life of the process.
static UCollator *gpCollator = nullptr;

UCollator *VLIBCUnicodeOpenCollator()
{
    if (gpCollator) {
        return gpCollator;
    }
    const IcuCalls *pIcu = IcuLoad();
    if (!pIcu) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return nullptr;
    }
    UErrorCode status = U_ZERO_ERROR;
    gpCollator = pIcu->collatorOpen("", &status);
    if (!gpCollator) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return nullptr;
    }
    return gpCollator;
}
