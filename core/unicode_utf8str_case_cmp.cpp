/*
 * Compares two UTF-8 texts regardless of case: both are upper-cased by UnicodeUpperFromUTF8, then
 * compared by the process's one kept collator, giving -1, 0 or 1, and -2 on bad input or any
 * failure.
 */
#include "internal_icu.h"
#include "internal_unicode.h"
#include "vlibc/error.h"
#include "vlibc/unicode.h"

int VLIBCUnicodeUTF8StrCaseCmp(const char *szFirst, const char *szSecond)
{
    if (!szFirst || !szSecond) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -2;
    }
    UCollator *pCollator = VLIBCUnicodeOpenCollator();
    if (!pCollator) {
        return -2;
    }
    UnicodeUpperResult first = UnicodeUpperFromUTF8(szFirst);
    if (!first.buffer) {
        // A failure with code 0 still returns -2 but sets no error of its own.
        if (first.code != 0) {
            VLIBC_ERROR_SET(first.code);
        }
        return -2;
    }
    UnicodeUpperResult second = UnicodeUpperFromUTF8(szSecond);
    if (!second.buffer) {
        if (second.code != 0) {
            VLIBC_ERROR_SET(second.code);
        }
        return -2;
    }
    // The collator above loaded ICU already.
    switch (IcuLoad()->collatorCompare(pCollator, first.buffer.get(), first.length, second.buffer.get(), second.length)) {
    case UCOL_LESS:
        return -1;
    case UCOL_GREATER:
        return 1;
    // Equal, or any other result of the comparison, counts as 0.
    default:
        return 0;
    }
}
