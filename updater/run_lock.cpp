// The run lock: an exclusive flock on a file of root's, taken before an invocation writes anything.
// A lock the kernel keeps on an open file goes with the process that holds it, so a run that is
// killed or loses power leaves nothing behind that refuses the next one.
#include "run_lock.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mtd_patch.h"
#include "vexa/fs.h"
#include "vlibc/log.h"
#include "vlibc/scoped.h"

namespace {

constexpr const char *kDir = UPDT_MTD_RECORD_DIR;
constexpr const char *kName = UPDT_RUN_LOCK_NAME;

// Open from the first successful take to the end of the process; never closed by hand, so the
// lock cannot be dropped while the run still writes.
int gRunLockFd = -1;

// The directory, when it is root's, writable by nobody else and reached without a link: anyone
// else who could rename or replace the lock file could make two runs take two different locks.
int OpenDir()
{
    const int fd = open(kDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        ERROR_AT("the update lock cannot be taken: %s is not a directory reached without a link (errno %d, %s), "
                 "nothing done",
                 kDir, err, strerror(err));
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ERROR_AT("the update lock cannot be taken: %s is not root's own (uid %u, mode %04o), nothing done", kDir,
                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
        close(fd);
        return -1;
    }
    return fd;
}

// The lock file is judged on the descriptor that is locked: a regular file of root's with no other
// name that nobody else may open (whoever can open it can hold the lock and keep every run out).
// A FIFO or device at the name is never waited on (O_NONBLOCK) and a link never followed.
int OpenLockFile(int dirFd)
{
    const int fd = openat(dirFd, kName, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        ERROR_AT("the update lock cannot be taken: %s/%s cannot be opened as a file of its own (errno %d, %s), "
                 "nothing done",
                 kDir, kName, err, strerror(err));
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 || st.st_nlink != 1 ||
        (st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ERROR_AT("the update lock cannot be taken: %s/%s is not a file of root's only, with one name "
                 "(uid %u, mode 0%o, %lu links), nothing done",
                 kDir, kName, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode),
                 static_cast<unsigned long>(st.st_nlink));
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int UPDTRunLockTake()
{
    if (gRunLockFd >= 0) {
        return 0;
    }
    if (VEXAFSMkdirP(kDir, nullptr, 0, -1, -1, 0755) != 0) {
        const int err = errno;
        ERROR_AT("the update lock cannot be taken: %s cannot be made (errno %d, %s), nothing done", kDir, err,
                 strerror(err));
        return -1;
    }
    const vlibc::UniqueFd dir(OpenDir());
    if (dir.get() < 0) {
        return -1;
    }
    const int fd = OpenLockFile(dir.get());
    if (fd < 0) {
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            ERROR_AT("another update is running (%s/%s is locked), this one ends without changing anything", kDir,
                     kName);
        } else {
            ERROR_AT("the update lock cannot be taken: flock of %s/%s failed (errno %d, %s), nothing done", kDir, kName,
                     err, strerror(err));
        }
        close(fd);
        return -1;
    }
    gRunLockFd = fd;
    return 0;
}
