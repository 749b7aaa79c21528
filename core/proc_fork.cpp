#include "internal_child_wait.h"
#include "internal_fork.h"
#include "internal_lock_table.h"
#include "internal_stdio_null.h"
#include "vlibc/error.h"
#include "vlibc/lock.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The environment of a child with only "PATH": {"PATH=...", NULL}, or {NULL} without "PATH", in one
// block made before the fork. The child takes it as its environment for good; the parent frees it.
char **PathOnlyEnvironment()
{
    const char *szPath = getenv("PATH");
    const size_t textSize = szPath ? sizeof("PATH=") + strlen(szPath) : 0;
    auto **env = static_cast<char **>(malloc(2 * sizeof(char *) + textSize));
    if (!env) {
        return nullptr;
    }
    env[0] = nullptr;
    env[1] = nullptr;
    if (szPath) {
        env[0] = reinterpret_cast<char *>(env + 2);
        snprintf(env[0], textSize, "PATH=%s", szPath);
    }
    return env;
}

// What the child's steps use, made in the parent.
struct ChildPlan {
    char **env = nullptr;   // with VLIBC_FORK_ENV_PATH_ONLY; null: no room for it, the child gets none
    long openMax = -1;      // with VLIBC_FORK_CLOSE_ALL_FDS
    int keepFd = -1;        // left open by VLIBC_FORK_CLOSE_ALL_FDS
};

// Child only: the descriptors first to last (inclusive); the kernel closes the range at once where
// it can.
void CloseRange(unsigned first, unsigned last, long openMax)
{
    if (first > last || close_range(first, last, 0) == 0) {
        return;
    }
    for (long fd = first; fd < openMax && fd <= static_cast<long>(last); ++fd) {
        close(static_cast<int>(fd));
    }
}

// Child only: descriptors 3 up to _SC_OPEN_MAX (excluded), but keepFd; the limit may be huge.
void CloseDescriptorsFrom3(long openMax, int keepFd)
{
    if (openMax >= 0 && openMax <= 3) {
        return;
    }
    const unsigned last = openMax < 0 ? ~0U : static_cast<unsigned>(openMax - 1);
    if (keepFd < 3 || static_cast<unsigned>(keepFd) > last) {
        CloseRange(3U, last, openMax);
        return;
    }
    CloseRange(3U, static_cast<unsigned>(keepFd) - 1, openMax);
    if (static_cast<unsigned>(keepFd) < last) {
        CloseRange(static_cast<unsigned>(keepFd) + 1, last, openMax);
    }
}

// Child only: waits until every holder of the pipe's other end has closed it.
void AwaitEnd(int readFd)
{
    char byte;
    ssize_t n;
    do {
        n = read(readFd, &byte, 1);
    } while (n == 1 || (n == -1 && errno == EINTR));
}

// The first child ends here; only the grandchild returns. A failed fork is logged by the parent.
// With fRunsProgram the first child ends only once the grandchild has run its program (or ended),
// so that whatever the grandchild reports is in the report when the parent, which waits for the
// first child, reads it. The pipe that tells is made here: the first child has one thread, so no
// child but the grandchild holds it, and its end comes with the grandchild's exec.
void Detach(const VlibcChildReport *pReport, bool fRunsProgram)
{
    int rgExec[2] = {-1, -1};
    if (fRunsProgram && pipe2(rgExec, O_CLOEXEC) != 0) {
        rgExec[0] = rgExec[1] = -1; // the grandchild's notes may come too late for the parent
    }
    const pid_t pid = fork();
    if (pid == -1) {
        if (pReport) {
            pReport->Send(VlibcChildEvent::kSecondFork, errno);
        }
        _exit(255);
    }
    if (pid > 0) {
        if (rgExec[0] >= 0) {
            close(rgExec[1]);
            AwaitEnd(rgExec[0]);
        }
        _exit(0);
    }
    if (rgExec[0] >= 0) {
        close(rgExec[0]); // the write end closes with the exec
    }
    usleep(1);
}

// Child only: the steps of the flags in their fixed order, whatever order the bits come in. Another
// thread of the parent may have held a lock of the C library at the fork: system calls only.
void PrepareChild(int flags, const ChildPlan &plan, const VlibcChildReport *pReport, bool fRunsProgram)
{
    if (flags & VLIBC_FORK_PRIORITY_ZERO) {
        setpriority(PRIO_PROCESS, 0, 0);
    }
    if (flags & VLIBC_FORK_ENV_PATH_ONLY) {
        static char *s_rgEmpty[] = {nullptr};
        environ = plan.env ? plan.env : s_rgEmpty;
    }
    if (flags & (VLIBC_FORK_CLOSE_LOCK_FILES | VLIBC_FORK_CLOSE_ALL_FDS)) {
        VLIBCFileLockTableCloseInChild();
    }
    if (flags & VLIBC_FORK_STDIO_NULL) {
        VLIBCStdioToNull();
    }
    if (flags & VLIBC_FORK_CLOSE_ALL_FDS) {
        CloseDescriptorsFrom3(plan.openMax, plan.keepFd);
    }
    if (flags & VLIBC_FORK_DAEMON) {
        Detach(pReport, fRunsProgram);
    }
    if (flags & VLIBC_FORK_SETSID) {
        setsid();
    }
    if (flags & VLIBC_FORK_CHDIR_ROOT) {
        (void)!chdir("/");
    }
}

} // namespace

pid_t VLIBCForkPrepared(int flags, VlibcChildReport *pReport, bool fRunsProgram)
{
    const bool fDaemon = flags & VLIBC_FORK_DAEMON;
    ChildPlan plan;
    if (flags & VLIBC_FORK_ENV_PATH_ONLY) {
        plan.env = PathOnlyEnvironment();
    }
    if (flags & (VLIBC_FORK_CLOSE_LOCK_FILES | VLIBC_FORK_CLOSE_ALL_FDS)) {
        VLIBCFileLockTableGet(); // the child closes the table it finds, and would make one otherwise
    }
    if (flags & VLIBC_FORK_CLOSE_ALL_FDS) {
        plan.openMax = sysconf(_SC_OPEN_MAX);
    }
    plan.keepFd = pReport ? pReport->WriteFd() : -1;
    fflush(nullptr);

    // The first child of a daemon start is waited for: it must not be reaped
    // behind our back, or its failure would read as a started daemon.
    if (fDaemon) {
        VLIBCChildWaitHold();
    }
    const pid_t pid = fork();
    if (pid == 0) {
        if (fDaemon) {
            VLIBCChildWaitRestoreInChild();
        }
        PrepareChild(flags, plan, pReport, fRunsProgram);
        return 0;
    }
    const int forkErrno = errno;
    free(plan.env); // the child's copy is its environment now
    if (pReport) {
        pReport->CloseWriteEnd();
    }
    if (pid == -1) {
        if (fDaemon) {
            VLIBCChildWaitRelease();
        }
        errno = forkErrno;
        VLIBC_ERROR_SET(VLIBC_ERR_FORK);
        return -1;
    }
    if (!fDaemon) {
        return pid;
    }

    int status = 0;
    const pid_t waited = VLIBCChildWaitFor(pid, &status);
    const int waitErrno = errno;
    VLIBCChildWaitRelease();
    if (waited == -1) {
        return waitErrno == ECHILD ? 1 : -1;
    }
    // A first child killed by a signal did not start the daemon either.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : -1;
}

bool VLIBCForkLogNote(const VlibcChildNote &note)
{
    if (note.event != VlibcChildEvent::kSecondFork) {
        return false;
    }
    errno = note.err;
    ERROR_AT("Failed to fork(). errno=[%d/%m]", note.err);
    return true;
}

pid_t VLIBCProcForkWithFlags(int flags)
{
    if (static_cast<unsigned>(flags) & VLIBC_FLAGS_INVALID_BIT) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!(flags & VLIBC_FORK_DAEMON)) {
        return VLIBCForkPrepared(flags, nullptr, false);
    }
    // Only a daemon start has something to tell from its child: a second fork that failed.
    VlibcChildReport report;
    const pid_t pid = VLIBCForkPrepared(flags, &report, false);
    if (pid == 0) {
        report.CloseInChild(); // the grandchild goes on as the caller's
        return 0;
    }
    const int savedErrno = errno;
    for (const VlibcChildNote &note : report.Collect()) {
        VLIBCForkLogNote(note);
    }
    errno = savedErrno;
    return pid;
}
