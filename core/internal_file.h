#pragma once
// Scoped streams and line buffers shared by the file units.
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

// One line as getline(3) reads it, with the buffer it owns.
struct LineReader {
    char *szLine = nullptr;
    size_t capacity = 0;
    ~LineReader() { free(szLine); }
    ssize_t Next(FILE *fp) { return getline(&szLine, &capacity, fp); }
};
