#pragma once
// Scoped streams and line buffers shared by the file units.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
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
