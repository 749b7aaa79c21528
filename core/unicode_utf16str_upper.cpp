#include <cstdlib>

#include "internal_icu.h"

#include "vlibc/error.h"
#include "vlibc/unicode.h"

int VLIBCUnicodeUTF16StrUpper(const UChar *pSource, UChar **ppDestination, int capacity)
{
    if (!ppDestination || !*ppDestination || capacity <= 0 || !pSource) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const IcuCalls *pIcu = IcuLoad();
    if (!pIcu) {
        VLIBC_ERROR_SET(VLIBC_ERR_UNICODE);
        return -1;
    }
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = pIcu->strToUpper(*ppDestination, capacity, pSource, -1, "", &status);
    // A form that exactly fills the buffer has no terminator: grow for it as for
    // one that does not fit, so the result can always be read as a terminated text.
    if (U_SUCCESS(status) && length < capacity) {
        return length;
    }
    if (U_FAILURE(status) && length < capacity) {
        VLIBC_ERROR_SET(VLIBC_ERR_UNICODE);
        return -1;
    }
    if (length >= INT32_MAX) {
        VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    const int32_t newCapacity = length + 1;
    auto *pGrown = static_cast<UChar *>(realloc(*ppDestination, static_cast<size_t>(newCapacity) * sizeof(UChar)));
    if (!pGrown) {
        VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    *ppDestination = pGrown;
    status = U_ZERO_ERROR;
    const int32_t again = pIcu->strToUpper(pGrown, newCapacity, pSource, -1, "", &status);
    if (U_FAILURE(status) || again >= newCapacity) {
        VLIBC_ERROR_SET(VLIBC_ERR_UNICODE);
        return -1;
    }
    return again;
}
