#include "internal_child_wait.h"
#include "internal_stdio_null.h"
#include "vlibc/error.h"
#include "vlibc/lock.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void KeepOnlyPath()
{
    std::optional<std::string> path;
    if (const char *szPath = getenv("PATH")) {
        path = szPath; // clearenv drops the storage getenv pointed into
    }
    clearenv();
    if (path) {
        setenv("PATH", path->c_str(), 1);
    }
}

// Descriptors 3 up to _SC_OPEN_MAX (excluded); the limit may be huge, so the
// kernel closes the range at once where it can.
void CloseDescriptorsFrom3()
{
    const long openMax = sysconf(_SC_OPEN_MAX);
    if (openMax >= 0 && openMax <= 3) {
        return;
    }
    const unsigned last = openMax < 0 ? ~0U : static_cast<unsigned>(openMax - 1);
    if (close_range(3U, last, 0) == 0) {
        return;
    }
    for (long fd = 3; fd < openMax; ++fd) {
        close(static_cast<int>(fd));
    }
}

// The first child ends here; only the grandchild returns.
void Detach()
{
    const pid_t pid = fork();
    if (pid == -1) {
        ERROR_AT("Failed to fork(). errno=[%d/%m]", errno);
        _exit(255);
    }
    if (pid > 0) {
        _exit(0);
    }
    usleep(1);
}

// The steps of the flags in their fixed order, whatever order the bits come in.
void PrepareChild(int flags)
{
    if (flags & VLIBC_FORK_PRIORITY_ZERO) {
        setpriority(PRIO_PROCESS, 0, 0);
    }
    if (flags & VLIBC_FORK_ENV_PATH_ONLY) {
        KeepOnlyPath();
    }
    if (flags & (VLIBC_FORK_CLOSE_LOCK_FILES | VLIBC_FORK_CLOSE_ALL_FDS)) {
        VLIBCFileLockTableCloseAll();
    }
    if (flags & VLIBC_FORK_STDIO_NULL) {
        VLIBCStdioToNull();
    }
    if (flags & VLIBC_FORK_CLOSE_ALL_FDS) {
        CloseDescriptorsFrom3();
    }
    if (flags & VLIBC_FORK_DAEMON) {
        Detach();
    }
    if (flags & VLIBC_FORK_SETSID) {
        setsid();
    }
    if (flags & VLIBC_FORK_CHDIR_ROOT) {
        (void)!chdir("/");
    }
}

} // namespace

pid_t VLIBCProcForkWithFlags(int flags)
{
    if (static_cast<unsigned>(flags) & VLIBC_FLAGS_INVALID_BIT) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const bool fDaemon = flags & VLIBC_FORK_DAEMON;
    fflush(nullptr);

    // The first child of a daemon start is waited for: it must not be reaped
    // behind our back, or its failure would read as a started daemon.
    if (fDaemon) {
        VLIBCChildWaitHold();
    }
    const pid_t pid = fork();
    if (pid == -1) {
        if (fDaemon) {
            VLIBCChildWaitRelease();
        }
        VLIBC_ERROR_SET(VLIBC_ERR_FORK);
        return -1;
    }
    if (pid == 0) {
        if (fDaemon) {
            VLIBCChildWaitRestoreInChild();
        }
        PrepareChild(flags);
        return 0;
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
