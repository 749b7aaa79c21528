#pragma once
// A descriptor closed when its scope ends. Closing never changes errno, so the
// cause of an earlier failure survives the cleanup.
#include <unistd.h>

#include <cerrno>

namespace vlibc {

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd()
    {
        if (fd_ >= 0) {
            const int saved = errno;
            close(fd_);
            errno = saved;
        }
    }
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace vlibc
