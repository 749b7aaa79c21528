#include "internal_child_wait.h"
#include "vlibc/credentials.h"
#include "vlibc/error.h"
#include "vlibc/proc.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

// The open pipes, newest first, and the spin flag that guards them (0 free).
VLIBC_POPEN_ENTRY *gpPopenList = nullptr;
int gPopenLock = 0;

namespace {

// Pipes forked and not yet waited for by VLIBCProcPclose, and the caller's
// action of SIGCHLD while they keep it waitable. Both under gPopenLock.
int gPopenChildren = 0;
VLIBC_CHILD_WAIT gPopenChildWait{};

struct PipeMode {
    bool fRead = false;
    bool fWrite = false;
    bool fKeepCloexec = false;
    bool fOwnerCreds = false;
    bool fPipeStdout = true;  // with fRead
    bool fPipeStderr = false; // with fRead
};

bool ParseMode(const char *mode, PipeMode *pMode)
{
    for (const char *p = mode; *p; ++p) {
        switch (*p) {
        case 'r': pMode->fRead = true; break;
        case 'w': pMode->fWrite = true; break;
        case 'e': pMode->fKeepCloexec = true; break;
        case 'p': pMode->fOwnerCreds = true; break;
        case 'B': pMode->fPipeStdout = true; pMode->fPipeStderr = true; break;
        case 'E': pMode->fPipeStdout = false; pMode->fPipeStderr = true; break;
        default: return false;
        }
    }
    return pMode->fRead != pMode->fWrite;
}

void ClearCloexec(int fd)
{
    if (fcntl(fd, F_SETFD, 0) == -1) {
        syslog(LOG_ERR, "%s:%d fcntl failed, %m", __FILE_NAME__, __LINE__);
    }
}

// Child only: fd onto target; when it already is target it only loses close-on-exec.
bool PlaceOn(int fd, int target)
{
    if (fd == target) {
        ClearCloexec(fd);
        return true;
    }
    return dup2(fd, target) == target;
}

// Child only: never returns.
[[noreturn]] void RunProgram(const char *path, char *const argv[], const PipeMode &mode, int childEnd)
{
    VLIBCChildWaitEnd(&gPopenChildWait); // the program gets the caller's action of SIGCHLD

    bool rgPiped[3] = {false, false, false};
    if (mode.fRead) {
        rgPiped[1] = mode.fPipeStdout;
        rgPiped[2] = mode.fPipeStderr;
    } else {
        rgPiped[0] = true;
    }
    for (int target = 0; target <= 2; ++target) {
        // A program without its pipe would run blind: it is not started.
        if (rgPiped[target] && !PlaceOn(childEnd, target)) {
            _exit(127);
        }
    }
    const int nullFd = open("/dev/null", O_RDWR);
    if (nullFd >= 0) {
        for (int target = 0; target <= 2; ++target) {
            if (!rgPiped[target]) {
                dup2(nullFd, target);
            }
        }
        if (nullFd > 2) {
            close(nullFd);
        }
    }
    // Earlier pipes' caller ends may have lost close-on-exec: this program
    // must not hold them, or their programs would never see end of file.
    for (VLIBC_POPEN_ENTRY *pEntry = gpPopenList; pEntry; pEntry = pEntry->next) {
        const int fd = fileno(pEntry->stream);
        if (fd > 2) {
            close(fd);
        }
    }
    if (!mode.fOwnerCreds || ResetCredentialsByExecutableImpl(path, true)) {
        execv(path, argv);
    }
    _exit(127);
}

// The wait of one pipe's program is over: the caller's action of SIGCHLD
// comes back with the last of them.
void ChildWaited()
{
    VLIBCProcPopenLock();
    if (--gPopenChildren == 0) {
        VLIBCChildWaitEnd(&gPopenChildWait);
    }
    VLIBCProcPopenUnlock();
}

} // namespace

FILE *VLIBCProcPopenArgv(const char *path, const char *mode, char *const argv[])
{
    if (!path || !mode || !argv) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    PipeMode pipeMode;
    if (!ParseMode(mode, &pipeMode)) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    int rgFds[2];
    if (pipe2(rgFds, O_CLOEXEC) != 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_SYSCALL);
        return nullptr;
    }
    const int callerEnd = pipeMode.fRead ? rgFds[0] : rgFds[1];
    const int childEnd = pipeMode.fRead ? rgFds[1] : rgFds[0];

    auto *pEntry = static_cast<VLIBC_POPEN_ENTRY *>(calloc(1, sizeof(VLIBC_POPEN_ENTRY)));
    if (!pEntry) {
        close(rgFds[0]);
        close(rgFds[1]);
        VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }

    VLIBCProcPopenLock();
    // The caller may let the kernel reap children; this one must stay
    // waitable until VLIBCProcPclose has its status.
    if (!gPopenChildWait.changed) {
        VLIBCChildWaitBegin(&gPopenChildWait);
    }
    pEntry->pid = fork();
    if (pEntry->pid > 0) {
        ++gPopenChildren;
    } else if (pEntry->pid == -1 && gPopenChildren == 0) {
        VLIBCChildWaitEnd(&gPopenChildWait);
    }
    VLIBCProcPopenUnlock();

    if (pEntry->pid == 0) {
        RunProgram(path, argv, pipeMode, childEnd);
    }

    close(childEnd);
    if (pEntry->pid == -1) {
        VLIBC_ERROR_SET(VLIBC_ERR_FORK);
        close(callerEnd);
        free(pEntry);
        return nullptr;
    }
    if (!pipeMode.fKeepCloexec) {
        ClearCloexec(callerEnd);
    }
    pEntry->stream = fdopen(callerEnd, pipeMode.fRead ? "r" : "w");
    if (!pEntry->stream) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        close(callerEnd);
        // Nobody could read its status: end the program and leave no zombie.
        kill(pEntry->pid, SIGKILL);
        while (waitpid(pEntry->pid, nullptr, 0) == -1 && errno == EINTR) {
        }
        ChildWaited();
        free(pEntry);
        return nullptr;
    }

    VLIBCProcPopenLock();
    pEntry->next = gpPopenList;
    gpPopenList = pEntry;
    VLIBCProcPopenUnlock();
    return pEntry->stream;
}

FILE *VLIBCProcPopen(const char *path, const char *mode, ...)
{
    if (!path || !mode) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    va_list args;
    va_start(args, mode);
    va_list counting;
    va_copy(counting, args);
    size_t count = 0;
    while (va_arg(counting, const char *)) {
        ++count;
    }
    va_end(counting);

    auto **argv = static_cast<const char **>(calloc(count + 2, sizeof(const char *)));
    if (!argv) {
        va_end(args);
        VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    argv[0] = path;
    for (size_t i = 1; i <= count; ++i) {
        argv[i] = va_arg(args, const char *);
    }
    va_end(args);

    FILE *pStream = VLIBCProcPopenArgv(path, mode, const_cast<char *const *>(argv));
    free(argv);
    return pStream;
}

int VLIBCProcPclose(FILE *pStream)
{
    if (!pStream) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    bool fFound = false;
    pid_t pid = -1;
    VLIBCProcPopenLock();
    for (VLIBC_POPEN_ENTRY **ppEntry = &gpPopenList; *ppEntry; ppEntry = &(*ppEntry)->next) {
        VLIBC_POPEN_ENTRY *pEntry = *ppEntry;
        if (pEntry->stream == pStream) {
            fclose(pStream);
            *ppEntry = pEntry->next;
            pid = pEntry->pid;
            free(pEntry);
            fFound = true;
            break;
        }
    }
    VLIBCProcPopenUnlock();
    if (!fFound) {
        VLIBC_ERROR_SET(VLIBC_ERR_PCLOSE);
        return -1;
    }

    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited == -1 && errno == EINTR);
    const int waitErrno = errno;
    ChildWaited();
    if (waited == -1) {
        if (waitErrno == ECHILD) {
            return 0;
        }
        VLIBC_ERROR_SET(VLIBC_ERR_PCLOSE);
        return -1;
    }
    return status;
}

void VLIBCProcPopenLock()
{
    std::atomic_ref<int> lock(gPopenLock);
    for (;;) {
        for (int tries = 0; tries < 0x10000; ++tries) {
            const int previous = lock.exchange(1);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (previous == 0) {
                return;
            }
        }
        sched_yield();
    }
}

void VLIBCProcPopenUnlock()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    std::atomic_ref<int>(gPopenLock).store(0);
}

// Any fork, also one made while another thread held the lock, starts its child
// with the lock released.
__attribute__((constructor)) void VLIBCProcPopenInit()
{
    pthread_atfork(nullptr, nullptr, VLIBCProcPopenUnlock);
}
