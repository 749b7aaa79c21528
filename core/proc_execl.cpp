#include "internal_child_wait.h"
#include "vlibc/credentials.h"
#include "vlibc/error.h"
#include "vlibc/proc.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Child only: runs path with {path, arguments..., NULL}; never returns.
[[noreturn]] void RunProgram(const char *path, int flags, va_list args)
{
    va_list counting;
    va_copy(counting, args);
    size_t count = 0;
    while (va_arg(counting, const char *)) {
        ++count;
    }
    va_end(counting);

    auto **argv = static_cast<const char **>(calloc(count + 2, sizeof(const char *)));
    if (argv) {
        argv[0] = path;
        for (size_t i = 1; i <= count; ++i) {
            argv[i] = va_arg(args, const char *);
        }
        if (!(flags & VLIBC_EXEC_OWNER_CREDS) || ResetCredentialsByExecutableImpl(path, true)) {
            execv(path, const_cast<char *const *>(argv));
        }
        free(argv);
    }
    _exit(255);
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
    VLIBC_CHILD_WAIT childWait{};
    VLIBCChildWaitBegin(&childWait);

    const pid_t pid = VLIBCProcForkWithFlags(flags);
    if (pid == 0) {
        VLIBCChildWaitEnd(&childWait); // the program gets the caller's action
        va_list args;
        va_start(args, flags);
        RunProgram(path, flags, args);
    }

    int result;
    if (pid == -1) {
        result = -1;
    } else if (flags & VLIBC_FORK_DAEMON) {
        // 1 only says the detached program was started; it is no child of ours.
        result = 0;
    } else {
        int status = 0;
        pid_t waited;
        do {
            waited = waitpid(pid, &status, 0);
        } while (waited == -1 && errno == EINTR);
        if (waited == -1) {
            result = errno == ECHILD ? 0 : -1;
        } else if (!WIFEXITED(status)) {
            result = -1;
        } else {
            result = WEXITSTATUS(status);
        }
    }
    VLIBCChildWaitEnd(&childWait);

    if (result == -1) {
        VLIBC_ERROR_SET(VLIBC_ERR_PROCESS);
    }
    return result;
}
