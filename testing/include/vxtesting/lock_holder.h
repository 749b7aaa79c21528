#pragma once
// Another process holding a file's flock, as a reader of the progress file or another user would:
// a child opens the file (as uid when given, read-only or read-write) and holds an exclusive lock
// on it until this object goes.
#include <sys/types.h>

namespace vxt {

class LockHolder {
public:
    // uid: the child's user and group before it opens the file (-1: stays root).
    // readOnly: a read-only descriptor, which is all flock needs.
    explicit LockHolder(const char *path, uid_t uid = static_cast<uid_t>(-1), bool readOnly = false);
    LockHolder(const LockHolder &) = delete;
    LockHolder &operator=(const LockHolder &) = delete;
    ~LockHolder();
    // The child opened the file and holds the lock.
    bool held() const { return held_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

}  // namespace vxt
