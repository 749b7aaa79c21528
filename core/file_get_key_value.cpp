/*
 * Looks up a key in a key=value file and copies its trimmed value into the buffer. It returns the
 * value's length plus one, 0 when the key is absent, or -1 on error. The first matching line
 * answers unless VLIBC_KEY_VALUE_LAST asks for the last. A null buffer with size 0 only measures
 * the value.
 */
#include <cstring>

#include "internal_file.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/string.h"

int VLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuffer, int size, unsigned flags)
{
    if (!szPath || !szKey || (flags & VLIBC_FLAGS_INVALID_BIT) || (!szBuffer && size != 0) || size < 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    vlibc::UniqueFile fp = OpenForReading(szPath, (flags & VLIBC_KEY_VALUE_TRUSTED) != 0);
    if (!fp) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }

    int result = 0;
    vlibc::LineBuffer reader;
    ssize_t lineLen;
    while ((lineLen = reader.Next(fp.get())) != -1) {
        const int match = LineCopyKeyMatch(reader.p, static_cast<size_t>(lineLen), szKey);
        if (match < 0) {
            // Passing over the line would answer with a later duplicate, or with none.
            VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        if (match == 0) {
            continue;
        }
        char *szCursor = reader.p;
        // The text up to the first '=' is the key and is passed over; the value runs to the line
        // feed.
        VLIBCStringSep(&szCursor, "=");
        char *szValue = VLIBCStringSep(&szCursor, "\n");
        if (szValue) {
            const int valueLen = VLIBCStringTrimSpace(szValue, nullptr);
            // The count includes the terminator: a value "yes" gives 4, which fits a buffer of
            // size 4 or more.
            result = valueLen + 1;
            if (szBuffer && result <= size) {
                memcpy(szBuffer, szValue, static_cast<size_t>(result));
            }
        }
        if (!(flags & VLIBC_KEY_VALUE_LAST)) {
            break;
        }
    }
    // The reader also stops at end of file; only a failed allocation makes that stop an error.
    if (lineLen == -1 && LineReadOutOfMemory(fp.get())) {
        VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    fp.reset();

    // A key that was found still fails here when its value does not fit.
    if (szBuffer && result > size) {
        VLIBC_ERROR_SET(VLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    // An absent key records KEY_NOT_FOUND but returns 0, not -1.
    if (result == 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_KEY_NOT_FOUND);
        return 0;
    }
    return result;
}
