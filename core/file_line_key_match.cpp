/*
 * Tests whether a line's key, the trimmed text before its first '=', equals a key exactly. Lines
 * starting with '#' or ';' never match.
 */
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal_file.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/string.h"

// Returns -1 only when the scratch copy cannot be allocated.
int VLIBCFileLineKeyMatchChecked(char *szLine, const char *szKey)
{
    if (szLine[0] == '#' || szLine[0] == ';') {
        return 0;
    }
    // Sized to the whole line, so the trimmed key always fits.
    std::unique_ptr<char, decltype(&free)> szLineKey(static_cast<char *>(malloc(strlen(szLine) + 1)), &free);
    if (!szLineKey) {
        return -1;
    }
    char *szCursor = szLine;
    char *szPiece = VLIBCStringSep(&szCursor, "=");
    if (!szPiece) {
        return 0;
    }
    VLIBCStringTrimSpace(szPiece, szLineKey.get());
    return strcmp(szLineKey.get(), szKey) == 0 ? 1 : 0;
}

int VLIBCFileLineKeyMatch(char *szLine, const char *szKey)
{
    if (!szLine || !szKey) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    // A failed allocation becomes 0, so callers cannot tell it from no match.
    return VLIBCFileLineKeyMatchChecked(szLine, szKey) == 1 ? 1 : 0;
}
