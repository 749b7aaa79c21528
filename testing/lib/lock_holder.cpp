/*
 * Holds an exclusive flock on a file from a forked child, so a test can see another process
 * holding it. The child may switch to uid, with its groups dropped and gid set to the same number.
 * It then opens the file, locks it and reports 'y' or 'n' on the ready pipe; held_ is true only on
 * 'y'. The child keeps the lock until the destructor closes release_, and the destructor then
 * reaps it.
 */
#include "vxtesting/lock_holder.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vxt {

LockHolder::LockHolder(const char *path, uid_t uid, bool readOnly)
{
    int ready[2];
    int release[2];
    if (pipe(ready) != 0) {
        return;
    }
    if (pipe(release) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        close(release[1]);
        close(ready[0]);
        const bool user = uid == static_cast<uid_t>(-1) ||
                          (setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0);
        const int fd = user ? open(path, (readOnly ? O_RDONLY : O_RDWR) | O_NONBLOCK) : -1;
        const char ok = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
        (void)!write(ready[1], &ok, 1);
        char c;
        (void)!read(release[0], &c, 1);   // until the owner closes its end
        _exit(0);
    }
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char ok = 'n';
    held_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 'y';
    close(ready[0]);
}

LockHolder::~LockHolder()
{
    if (release_ >= 0) {
        close(release_);
    }
    if (pid_ > 0) {
        waitpid(pid_, nullptr, 0);
    }
}

}  // namespace vxt
