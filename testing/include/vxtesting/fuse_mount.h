#pragma once
// A tiny FUSE file system (one empty root directory) served by a child process,
// mounted for the life of the object. Needs root and /dev/fuse.
#include <sys/types.h>

#include <string>

namespace vxt {

class FuseMount {
public:
    // Its statfs answer: kFuseBlockSize * kFuseBlocks bytes, half of them free.
    static constexpr unsigned long kFuseBlockSize = 4096;
    static constexpr unsigned long kFuseBlocks = 1000;

    // Mounts on dir (which must exist) with the mount table's device field fsname.
    FuseMount(std::string dir, const std::string &fsname);
    ~FuseMount();
    FuseMount(const FuseMount &) = delete;
    FuseMount &operator=(const FuseMount &) = delete;

    // Empty when mounted, else why not.
    const std::string &Error() const { return error_; }

private:
    std::string dir_;
    std::string error_;
    pid_t pid_ = -1;
    bool mounted_ = false;
};

}  // namespace vxt
