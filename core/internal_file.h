#pragma once
// Opening and matching shared by the key-value file units.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vlibc/file.h"
#include "vlibc/scoped.h"

// Opens a key-value file for reading. Such files come from patches, caller's roots and
// world-writable /tmp: anything but a regular file is refused (logged) and nothing blocks.
inline vlibc::UniqueFile OpenForReading(const char *szPath, bool fTrusted = false)
{
    return vlibc::UniqueFile(VLIBCFileOpenRegularStream(szPath, fTrusted ? VLIBC_OPEN_TRUSTED : 0));
}

// VLIBCFileLineKeyMatch that tells a failed allocation apart: 1 when the line's key is key, 0 when
// it is not, -1 when the buffer for the line's key could not be allocated.
int VLIBCFileLineKeyMatchChecked(char *szLine, const char *szKey);

// Matches a copy of the line (the matcher cuts the text it is given): 1, 0, or -1 when the copy or
// the matcher's buffer could not be allocated. A line that could not be looked at must fail the
// caller, never pass as "another key".
inline int LineCopyKeyMatch(const char *szLine, size_t lineLen, const char *szKey)
{
    vlibc::UniqueMalloc<char> szCopy(static_cast<char *>(malloc(lineLen + 1)));
    if (!szCopy) {
        return -1;
    }
    memcpy(szCopy.get(), szLine, lineLen + 1);
    return VLIBCFileLineKeyMatchChecked(szCopy.get(), szKey);
}

// True when the reader stopped for another reason than the end of the file or a read error:
// getline could not grow its buffer.
inline bool LineReadOutOfMemory(FILE *fp)
{
    return !feof(fp) && !ferror(fp);
}
