#pragma once
// The scoped handles of every layer, one per kind of resource: each releases what it holds when its
// scope ends, on every return path. Releasing never changes errno, so the cause of an earlier
// failure survives the cleanup, and a failed release is never retried.
#include <dirent.h>
#include <mntent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <memory>

#include "vlibc/list.h"
#include "vlibc/proc.h"

namespace vlibc {

// Puts errno back as it was when the scope began.
class KeepErrno {
public:
    KeepErrno() : saved_(errno) {}
    KeepErrno(const KeepErrno &) = delete;
    KeepErrno &operator=(const KeepErrno &) = delete;
    ~KeepErrno() { errno = saved_; }

private:
    int saved_;
};

// A descriptor.
class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd()
    {
        if (fd_ >= 0) {
            KeepErrno keep;
            close(fd_);
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Releases through fn, with errno kept as it was.
template <auto fn>
struct ReleaseWith {
    template <typename T>
    void operator()(T *p) const
    {
        KeepErrno keep;
        fn(p);
    }
};

// A stream of fopen/fdopen. A stream that was written is closed by hand first, where the result of
// fclose (the last write) matters.
using UniqueFile = std::unique_ptr<FILE, ReleaseWith<::fclose>>;
// A directory stream of opendir.
using UniqueDir = std::unique_ptr<DIR, ReleaseWith<::closedir>>;
// A mount table of setmntent.
using UniqueMountTable = std::unique_ptr<FILE, ReleaseWith<::endmntent>>;
// A pipe of VLIBCProcPopen, whose child is waited for when it closes.
using UniquePipe = std::unique_ptr<FILE, ReleaseWith<VLIBCProcPclose>>;
// Memory of malloc, strdup, realpath and their kind.
template <typename T>
using UniqueMalloc = std::unique_ptr<T, ReleaseWith<::free>>;
// A list of VLIBCListAlloc.
using UniqueList = std::unique_ptr<VLIBC_STR_LIST, ReleaseWith<VLIBCListFree>>;

// The growing buffer of getline/getdelim.
struct LineBuffer {
    char *p = nullptr;
    size_t capacity = 0;
    LineBuffer() = default;
    LineBuffer(const LineBuffer &) = delete;
    LineBuffer &operator=(const LineBuffer &) = delete;
    ~LineBuffer() { free(p); }
    ssize_t Next(FILE *fp, int delimiter = '\n') { return getdelim(&p, &capacity, delimiter, fp); }
};

}  // namespace vlibc
