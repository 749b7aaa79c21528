/*
 * Upper-cases a UTF-8 text into the caller's buffer and returns the byte length of the upper-case
 * form, even when it does not fit; -1 on bad input or failure. The text goes through
 * UnicodeUpperFromUTF8, back to UTF-8 in a scratch buffer, and is copied out only with room for
 * its terminator.
 */
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal_icu.h"
#include "internal_unicode.h"
#include "vlibc/error.h"
#include "vlibc/scoped.h"
#include "vlibc/unicode.h"

int VLIBCUnicodeUTF8StrUpper(const char *szSource, char *szDestination, int size)
{
    if (!szSource || size < 0 || (!szDestination && size > 0)) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // An empty text returns 0 before any conversion; with size 0 the destination may be null.
    if (*szSource == '\0') {
        if (size != 0) {
            szDestination[0] = '\0';
        }
        return 0;
    }

    UnicodeUpperResult upper = UnicodeUpperFromUTF8(szSource);
    if (!upper.buffer) {
        if (upper.code != 0) {
            VLIBC_ERROR_SET(upper.code);
        }
        return -1;
    }

    // Six bytes per unit plus the terminator: 10 units give 61 bytes. Above INT32_MAX no buffer is
    // made, which fails as out of memory.
    const int64_t utf8Capacity = 6 * int64_t{upper.length} + 1;
    vlibc::UniqueMalloc<char> utf8(
        utf8Capacity <= INT32_MAX ? static_cast<char *>(malloc(static_cast<size_t>(utf8Capacity))) : nullptr);
    if (!utf8) {
        VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    // The upper-case form above loaded ICU already.
    UErrorCode status = U_ZERO_ERROR;
    int32_t utf8Length = 0;
    IcuLoad()->strToUTF8(utf8.get(), static_cast<int32_t>(utf8Capacity), &utf8Length, upper.buffer.get(), upper.length,
                &status);
    if (U_FAILURE(status) || utf8Length >= utf8Capacity) {
        VLIBC_ERROR_SET(VLIBC_ERR_UNICODE);
        return -1;
    }

    if (size != 0) {
        // For example, 5 bytes need a size of 6 or more.
        if (utf8Length < size) {
            memcpy(szDestination, utf8.get(), static_cast<size_t>(utf8Length) + 1);
        } else {
            // Too small is not a failure: the caller compares the length with its size.
            szDestination[0] = '\0';
        }
    }
    return utf8Length;
}
