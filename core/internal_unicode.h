#pragma once
// Upper-case UTF-16 form of a UTF-8 text, shared by the Unicode units. The
// helper records nothing itself, so the triple names the operation's own unit.
#include <unicode/utypes.h>

#include <cstdlib>
#include <memory>
#include "vlibc/scoped.h"

using UCharBuffer = vlibc::UniqueMalloc<UChar>;

struct UnicodeUpperResult {
    UCharBuffer buffer;  // the upper-case form, terminated; null on failure
    int32_t length = 0;  // in code units
    int code = 0;        // code to record on failure; 0 when the failing call recorded it already
};

UnicodeUpperResult UnicodeUpperFromUTF8(const char *szText);
