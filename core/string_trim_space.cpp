/*
 * Strips tabs, newlines, carriage returns and spaces from both ends of a text, then one pair of
 * enclosing double quotes, writing the result into the destination or, without one, back into the
 * source, and returns its length.
 */
#include <cstdint>
#include <cstring>

#include "vlibc/error.h"
#include "vlibc/string.h"

static bool IsTrimmed(char c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

int VLIBCStringTrimSpace(char *szSource, char *szDestination)
{
    if (!szSource) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const size_t sourceLen = strlen(szSource);
    const auto sourceAddr = reinterpret_cast<uintptr_t>(szSource);
    const auto destAddr = reinterpret_cast<uintptr_t>(szDestination);
    // A destination inside the source text would be overwritten while it is read.
    if (szDestination && destAddr > sourceAddr && destAddr <= sourceAddr + sourceLen) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char *szOut = szDestination ? szDestination : szSource;

    const char *pBegin = szSource;
    const char *pEnd = szSource + sourceLen;
    while (pBegin < pEnd && IsTrimmed(*pBegin)) {
        ++pBegin;
    }
    while (pEnd > pBegin && IsTrimmed(pEnd[-1])) {
        --pEnd;
    }
    // For example `  "ab" \n` trims to `"ab"`, then to `ab` with length 2; a lone `"` is kept, and
    // spaces inside the quotes stay.
    if (pEnd - pBegin >= 2 && *pBegin == '"' && pEnd[-1] == '"') {
        ++pBegin;
        --pEnd;
    }
    const size_t length = static_cast<size_t>(pEnd - pBegin);
    // memmove, since the output may be the source itself, with the text moving left.
    memmove(szOut, pBegin, length);
    szOut[length] = '\0';
    return static_cast<int>(length);
}
