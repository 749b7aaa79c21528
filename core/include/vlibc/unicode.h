/*
 * Declarations for upper-casing UTF-8 and UTF-16 text, comparing UTF-8 text without regard to
 * case, and opening an ICU collator.
 */
#pragma once
// Case-insensitive handling of UTF-8 text over ICU.
#include <unicode/ucol.h>
#include <unicode/utypes.h>

int VLIBCUnicodeUTF8StrUpper(const char *szSource, char *szDestination, int size);
int VLIBCUnicodeUTF16StrUpper(const UChar *pSource, UChar **ppDestination, int capacity);
int VLIBCUnicodeUTF8StrCaseCmp(const char *szFirst, const char *szSecond);
UCollator *VLIBCUnicodeOpenCollator();
