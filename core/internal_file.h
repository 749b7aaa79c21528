#pragma once
// Scoped streams and line buffers shared by the file units.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

struct FileCloser {
    void operator()(FILE *fp) const { fclose(fp); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

struct CharFree {
    void operator()(char *p) const { free(p); }
};
using CharBuffer = std::unique_ptr<char, CharFree>;

// Opens a file for reading as fopen(path, "r") does. O_NONBLOCK: a FIFO planted
// at the path (key-value files live in world-writable /tmp too) reads as empty
// instead of hanging the caller; regular files ignore the flag.
inline FilePtr OpenForReading(const char *szPath)
{
    const int fd = open(szPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    FILE *fp = fdopen(fd, "r");
    if (!fp) {
        const int savedErrno = errno;
        close(fd);
        errno = savedErrno;
    }
    return FilePtr(fp);
}

// One line as getline(3) reads it, with the buffer it owns.
struct LineReader {
    char *szLine = nullptr;
    size_t capacity = 0;
    ~LineReader() { free(szLine); }
    ssize_t Next(FILE *fp) { return getline(&szLine, &capacity, fp); }
};
