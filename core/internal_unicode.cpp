/*
 * Converts a NUL-terminated UTF-8 text to UTF-16 through the ICU calls that IcuLoad returns, then
 * upper-cases it with VLIBCUnicodeUTF16StrUpper. Each buffer comes from malloc and is held by a
 * UCharBuffer, so every early return frees what was already made.
 */
#include "internal_unicode.h"

#include "internal_icu.h"

#include <climits>
#include <cstring>

#include "vlibc/error.h"
#include "vlibc/unicode.h"

// Counts above INT32_MAX are refused because the ICU calls take their capacity as int32_t, so a
// larger allocation could never be passed on whole.
static UChar *AllocUnits(int64_t units)
{
    if (units > INT32_MAX) {
        return nullptr;
    }
    return static_cast<UChar *>(malloc(static_cast<size_t>(units) * sizeof(UChar)));
}

UnicodeUpperResult UnicodeUpperFromUTF8(const char *szText)
{
    UnicodeUpperResult result;
    const int64_t n = static_cast<int64_t>(strlen(szText));
    // One unit beyond twice the byte count: a 3-byte text gets 7 units.
    const int64_t utf16Capacity = 2 * n + 1;
    UCharBuffer utf16(AllocUnits(utf16Capacity));
    if (!utf16) {
        result.code = VLIBC_ERR_OUT_OF_MEMORY;
        return result;
    }
    const IcuCalls *pIcu = IcuLoad();
    if (!pIcu) {
        result.code = VLIBC_ERR_UNICODE;
        return result;
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t m = 0;
    pIcu->strFromUTF8(utf16.get(), static_cast<int32_t>(utf16Capacity), &m, szText, -1, &status);
    if (U_FAILURE(status)) {
        result.code = VLIBC_ERR_UNICODE;
        return result;
    }

    // Sized from the converted length m, not the byte count: m = 4 gives 9 units. The call gets
    // &pUpper, so it may swap the block.
    const int64_t upperCapacity = 2 * int64_t{m} + 1;
    UChar *pUpper = AllocUnits(upperCapacity);
    if (!pUpper) {
        result.code = VLIBC_ERR_OUT_OF_MEMORY;
        return result;
    }
    const int k = VLIBCUnicodeUTF16StrUpper(utf16.get(), &pUpper, static_cast<int>(upperCapacity));
    result.buffer.reset(pUpper);  // the call may have replaced the buffer; the caller's copy owns it
    // On failure code stays 0, so the caller records nothing more.
    if (k < 0) {
        result.buffer.reset();
        return result;
    }
    result.length = k;
    return result;
}
