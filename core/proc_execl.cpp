#include "internal_child_report.h"
#include "internal_child_wait.h"
#include "internal_credentials.h"
#include "internal_fork.h"
#include "internal_spawn.h"
#include "vlibc/error.h"
#include "vlibc/proc.h"
#include "vlibc/scoped.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// The status of a program that could not be started.
constexpr int kNotStarted = 255;

// The flags whose steps a spawned child can take itself.
constexpr int kSpawnableFlags = VLIBC_FORK_PRIORITY_ZERO | VLIBC_FORK_ENV_PATH_ONLY | VLIBC_FORK_CLOSE_LOCK_FILES |
                                VLIBC_FORK_CLOSE_ALL_FDS | VLIBC_FORK_STDIO_NULL | VLIBC_FORK_SETSID |
                                VLIBC_FORK_CHDIR_ROOT;

// What the forked child needs to run the program, made before the fork: the child only makes
// system calls (another thread may have held a lock of the C library at the fork).
struct ForkedStart {
    vlibc::UniqueMalloc<const char *> argv;
    std::optional<VlibcOwnerSwitch> owner; // with VLIBC_EXEC_OWNER_CREDS
    bool fRunnable = false; // false: the program is not started (no vector, or no switch to make)
    std::optional<VlibcChildReport> report; // where the child tells what it could not log
};

// The owner's credentials of the program the child will run: the child changes to "/" first
// with VLIBC_FORK_CHDIR_ROOT, so a relative path is looked up from there.
bool PrepareOwner(const char *path, int flags, VlibcOwnerSwitch *pOwner)
{
    if (path[0] == '/' || !(flags & VLIBC_FORK_CHDIR_ROOT)) {
        return VLIBCOwnerSwitchPrepare(path, true, pOwner);
    }
    try {
        return VLIBCOwnerSwitchPrepare(("/" + std::string(path)).c_str(), true, pOwner);
    } catch (const std::bad_alloc &) {
        return false;
    }
}

// Child only: runs path as prepared; never returns.
[[noreturn]] void RunForked(const char *path, const ForkedStart &start)
{
    if (start.fRunnable) {
        int groupsErr = 0;
        if (!start.owner || VLIBCOwnerSwitchApply(*start.owner, &groupsErr) == 0) {
            execve(path, const_cast<char *const *>(start.argv.get()), environ);
        } else if (groupsErr != 0) {
            start.report->Send(VlibcChildEvent::kGroups, groupsErr);
        }
    }
    _exit(kNotStarted);
}

// Parent, once the child (a daemon's first child) has ended: the log lines of what the child could
// not log itself.
void LogNotes(ForkedStart &start)
{
    if (!start.report) {
        return;
    }
    for (const VlibcChildNote &note : start.report->Collect()) {
        if (!VLIBCForkLogNote(note) && note.event == VlibcChildEvent::kGroups && start.owner) {
            VLIBCOwnerSwitchLogGroups(*start.owner, note.err);
        }
    }
}

// A spawned child cannot change its priority: it only may start without a
// fork when it already has priority 0.
bool PriorityIsZero()
{
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    return nice == 0 && errno == 0;
}

bool CanSpawn(int flags)
{
    if (flags & ~kSpawnableFlags) {
        return false; // a second fork or credentials
    }
    if ((flags & VLIBC_FORK_PRIORITY_ZERO) && !PriorityIsZero()) {
        return false;
    }
    return !VLIBCChildWaitCallerIgnores();
}

// The steps of the flags without a fork: the program's pid, or -1 when it does
// not run, for whatever reason.
pid_t Spawn(const char *path, int flags, va_list args)
{
    fflush(nullptr); // as before a fork: what the caller wrote comes first
    vlibc::UniqueMalloc<const char *> argv(VLIBCSpawnArgv(path, args));
    if (!argv) {
        return -1;
    }

    std::string pathVariable;
    const char *rgPathOnly[2] = {nullptr, nullptr};
    char *const *envp = environ;
    if (flags & VLIBC_FORK_ENV_PATH_ONLY) {
        if (const char *szPath = getenv("PATH")) {
            pathVariable = std::string("PATH=") + szPath;
            rgPathOnly[0] = pathVariable.c_str();
        }
        envp = const_cast<char *const *>(rgPathOnly);
    }

    VlibcSpawn spawn;
    const int nullFd = (flags & VLIBC_FORK_STDIO_NULL) ? VLIBCSpawnOpenNull() : -1;
    if (nullFd >= 0) {
        for (int target = 0; target <= 2; ++target) {
            spawn.Dup2(nullFd, target);
        }
    }
    if (flags & VLIBC_FORK_CLOSE_ALL_FDS) {
        spawn.CloseFrom(3); // after the streams are set up, as in a forked child
    }
    if (flags & VLIBC_FORK_SETSID) {
        spawn.NewSession();
    }
    if (flags & VLIBC_FORK_CHDIR_ROOT) {
        spawn.Chdir("/");
    }
    pid_t pid = -1;
    const int error = spawn.Run(path, const_cast<char *const *>(argv.get()), envp, &pid);
    if (nullFd >= 0) {
        close(nullFd);
    }
    return error == 0 ? pid : -1;
}

} // namespace

int VLIBCProcExecl(const char *path, int flags, ...)
{
    if (!path || (static_cast<unsigned>(flags) & VLIBC_FLAGS_INVALID_BIT)) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }

    // The caller may let the kernel reap children (SIGCHLD ignored or
    // SA_NOCLDWAIT); the status of this one is needed.
    VLIBCChildWaitHold();

    pid_t pid = -1;
    if (CanSpawn(flags)) {
        va_list args;
        va_start(args, flags);
        pid = Spawn(path, flags, args);
        va_end(args);
    }
    // A program that was not spawned, whatever the reason, is started from a forked copy: only
    // there does a child that cannot be made (-1) differ from a program that cannot be started
    // (255), and the spawn left nothing behind.
    ForkedStart start;
    if (pid == -1) {
        va_list args;
        va_start(args, flags);
        start.argv.reset(VLIBCSpawnArgv(path, args));
        va_end(args);
        start.fRunnable = start.argv != nullptr;
        if (start.fRunnable && (flags & VLIBC_EXEC_OWNER_CREDS)) {
            start.owner.emplace();
            start.fRunnable = PrepareOwner(path, flags, &*start.owner);
        }
        if (start.owner || (flags & VLIBC_FORK_DAEMON)) {
            start.report.emplace();
        }
        pid = VLIBCForkPrepared(flags, start.report ? &*start.report : nullptr, true);
        if (pid == 0) {
            VLIBCChildWaitRestoreInChild(); // the program gets the caller's action
            RunForked(path, start);
        }
    }

    int result;
    if (pid == -1) {
        LogNotes(start); // a daemon's first child that could not fork again has ended
        result = -1;
    } else if (flags & VLIBC_FORK_DAEMON) {
        // 1 only says the detached program was started; it is no child of ours. The first child
        // ended once the program ran (or could not run): all the two sent is there.
        LogNotes(start);
        result = 0;
    } else {
        int status = 0;
        const pid_t waited = VLIBCChildWaitFor(pid, &status);
        const int waitErrno = errno;
        LogNotes(start); // the child has ended: all it sent is there
        if (waited == -1) {
            result = waitErrno == ECHILD ? 0 : -1;
        } else if (!WIFEXITED(status)) {
            result = -1;
        } else {
            result = WEXITSTATUS(status);
        }
    }
    VLIBCChildWaitRelease();

    if (result == -1) {
        VLIBC_ERROR_SET(VLIBC_ERR_PROCESS);
    }
    return result;
}
