#pragma once
// Scoped streams and line buffers shared by the file units.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vlibc/file.h"

struct FileCloser {
    void operator()(FILE *fp) const { fclose(fp); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct CharFree {
    void operator()(char *p) const { free(p); }
};
using CharBuffer = std::unique_ptr<char, CharFree>;

// Opens a key-value file for reading. Such files come from patches, caller's roots and
// world-writable /tmp: anything but a regular file is refused (logged) and nothing blocks.
inline FilePtr OpenForReading(const char *szPath)
{
    return FilePtr(VLIBCFileOpenRegularStream(szPath, 0));
}

// One line as getline(3) reads it, with the buffer it owns.
struct LineReader {
    char *szLine = nullptr;
    size_t capacity = 0;
    ~LineReader() { free(szLine); }
    ssize_t Next(FILE *fp) { return getline(&szLine, &capacity, fp); }
};

// VLIBCFileLineKeyMatch that tells a failed allocation apart: 1 when the line's key is key, 0 when
// it is not, -1 when the buffer for the line's key could not be allocated.
int VLIBCFileLineKeyMatchChecked(char *szLine, const char *szKey);

// Matches a copy of the line (the matcher cuts the text it is given): 1, 0, or -1 when the copy or
// the matcher's buffer could not be allocated. A line that could not be looked at must fail the
// caller, never pass as "another key".
inline int LineCopyKeyMatch(const char *szLine, size_t lineLen, const char *szKey)
{
    CharBuffer szCopy(static_cast<char *>(malloc(lineLen + 1)));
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
