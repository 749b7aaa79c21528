#include "internal_child_report.h"
#include "internal_child_wait.h"
#include "internal_credentials.h"
#include "internal_spawn.h"
#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <optional>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

// The open pipes, newest first, and the spin flag that guards them (0 free).
VLIBC_POPEN_ENTRY *gpPopenList = nullptr;
int gPopenLock = 0;

namespace {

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

// Which of the program's descriptors 0, 1 and 2 are the pipe.
void PipedStreams(const PipeMode &mode, bool rgPiped[3])
{
    rgPiped[0] = mode.fWrite;
    rgPiped[1] = mode.fRead && mode.fPipeStdout;
    rgPiped[2] = mode.fRead && mode.fPipeStderr;
}

void ClearCloexec(int fd)
{
    if (fcntl(fd, F_SETFD, 0) == -1) {
        ERROR_AT("fcntl failed, %m");
    }
}

// The list lock held: the caller ends of the listed pipes, which no program started now may hold.
// false when there is no room for them.
bool ListedCallerEnds(std::vector<int> *pFds)
{
    try {
        for (VLIBC_POPEN_ENTRY *pEntry = gpPopenList; pEntry; pEntry = pEntry->next) {
            pFds->push_back(fileno(pEntry->stream));
        }
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Everything a program's start needs, made before the fork: a forked child only makes system
// calls (another thread may have held a lock of the C library at the fork).
struct ProgramStart {
    const char *path;
    char *const *argv;
    PipeMode mode;
    int childEnd;
    int nullFd;
    std::vector<int> listedEnds;            // filled under the list lock
    std::optional<VlibcOwnerSwitch> owner; // with 'p'
    bool fRunnable = true;                  // false: the switch cannot be made, the program is not run
    std::optional<VlibcChildReport> report; // where a forked child tells what it could not log
};

// The child's descriptors, each step done by placeFd (fd onto target, false when it could not be)
// and closeFd, at once in a forked child or recorded for a spawn. false when a pipe could not be
// put in place.
template <typename Place, typename Close>
bool SetUpDescriptors(const ProgramStart &start, Place placeFd, Close closeFd)
{
    bool rgPiped[3];
    PipedStreams(start.mode, rgPiped);
    for (int target = 0; target <= 2; ++target) {
        if (rgPiped[target] && !placeFd(start.childEnd, target)) {
            return false;
        }
    }
    if (start.nullFd >= 0) {
        for (int target = 0; target <= 2; ++target) {
            if (!rgPiped[target]) {
                placeFd(start.nullFd, target);
            }
        }
    }
    // Earlier pipes' caller ends may have lost close-on-exec: this program
    // must not hold them, or their programs would never see end of file.
    for (const int fd : start.listedEnds) {
        if (fd > 2) {
            closeFd(fd);
        }
    }
    return true;
}

// Forked child only, the list lock held by the parent thread: never returns.
[[noreturn]] void RunForked(const ProgramStart &start)
{
    VLIBCChildWaitRestoreInChild(); // the program gets the caller's action of SIGCHLD

    // fd onto target; when it already is target it only loses close-on-exec, and a failure there
    // is the parent's to log.
    const auto placeFd = [&start](int fd, int target) {
        if (fd != target) {
            return dup2(fd, target) == target;
        }
        if (fcntl(fd, F_SETFD, 0) == -1 && start.report) {
            start.report->Send(VlibcChildEvent::kKeepOnExec, errno);
        }
        return true;
    };
    // A program without its pipe would run blind: it is not started.
    if (!SetUpDescriptors(start, placeFd, [](int fd) { close(fd); })) {
        _exit(127);
    }
    if (start.fRunnable) {
        int groupsErr = 0;
        if (!start.owner || VLIBCOwnerSwitchApply(*start.owner, &groupsErr) == 0) {
            execve(start.path, start.argv, environ);
        } else if (groupsErr != 0 && start.report) {
            start.report->Send(VlibcChildEvent::kGroups, groupsErr);
        }
    }
    _exit(127);
}

// The list lock held: the same set-up as RunForked, without copying the
// caller. 0 with the pid, or the spawn's error number.
int RunSpawned(const ProgramStart &start, pid_t *pPid)
{
    VlibcSpawn spawn;
    SetUpDescriptors(
        start,
        [&spawn](int fd, int target) {
            spawn.Dup2(fd, target); // a step that cannot be recorded fails Run
            return true;
        },
        [&spawn](int fd) { spawn.Close(fd); });
    return spawn.Run(start.path, start.argv, environ, pPid);
}

// Parent: the log lines of what a forked child could not log itself, once it has run its program
// or ended.
void LogNotes(ProgramStart &start)
{
    if (!start.report) {
        return;
    }
    start.report->CloseWriteEnd();
    for (const VlibcChildNote &note : start.report->Collect(true)) {
        if (note.event == VlibcChildEvent::kKeepOnExec) {
            errno = note.err;
            ERROR_AT("fcntl failed, %m");
        } else if (note.event == VlibcChildEvent::kGroups && start.owner) {
            VLIBCOwnerSwitchLogGroups(*start.owner, note.err);
        }
    }
}

// A new pipe: its caller's end as the stream of an entry not listed yet, and *pChildEnd the
// end the program gets. Both ends close-on-exec: no program started meanwhile, by any thread,
// gets them; the caller's end loses the flag only once it is listed. nullptr with the error set.
VLIBC_POPEN_ENTRY *NewPipeEntry(const PipeMode &mode, int *pChildEnd)
{
    int rgFds[2];
    if (pipe2(rgFds, O_CLOEXEC) != 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_SYSCALL);
        return nullptr;
    }
    const int callerEnd = mode.fRead ? rgFds[0] : rgFds[1];
    const int childEnd = mode.fRead ? rgFds[1] : rgFds[0];

    auto *pEntry = static_cast<VLIBC_POPEN_ENTRY *>(calloc(1, sizeof(VLIBC_POPEN_ENTRY)));
    if (!pEntry) {
        close(rgFds[0]);
        close(rgFds[1]);
        VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    // The stream comes first: a program is only started for a pipe that can be listed.
    pEntry->stream = fdopen(callerEnd, mode.fRead ? "r" : "w");
    if (!pEntry->stream) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        close(rgFds[0]);
        close(rgFds[1]);
        free(pEntry);
        return nullptr;
    }
    *pChildEnd = childEnd;
    return pEntry;
}

// Starting the program and listing its pipe are one step under the lock: every program started
// here closes every listed caller end, and a caller end is inheritable only once it is listed.
// True when the pipe is listed; false when no child could be made.
bool StartAndList(ProgramStart &start, bool fFork, VLIBC_POPEN_ENTRY *pEntry)
{
    VLIBCProcPopenLock();
    if (!ListedCallerEnds(&start.listedEnds)) {
        VLIBCProcPopenUnlock();
        return false;
    }
    bool fStarted = false;
    if (!fFork) {
        pid_t pid = 0;
        fStarted = RunSpawned(start, &pid) == 0;
        pEntry->pid = pid;
    }
    // A program that was not spawned, whatever the reason, is started from a forked copy: only
    // there does a child that cannot be made (no stream) differ from a program that cannot be
    // started (status 127), and the spawn left nothing behind.
    if (!fStarted) {
        pEntry->pid = fork();
        if (pEntry->pid == 0) {
            VLIBCProcPopenUnlock();
            RunForked(start);
        }
        fStarted = pEntry->pid > 0;
    }
    if (fStarted) {
        if (!start.mode.fKeepCloexec) {
            ClearCloexec(fileno(pEntry->stream));
        }
        pEntry->next = gpPopenList;
        gpPopenList = pEntry;
    }
    VLIBCProcPopenUnlock();
    return fStarted;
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
    int childEnd = -1;
    VLIBC_POPEN_ENTRY *pEntry = NewPipeEntry(pipeMode, &childEnd);
    if (!pEntry) {
        return nullptr;
    }
    ProgramStart start {path, argv, pipeMode, childEnd, VLIBCSpawnOpenNull(), {}, std::nullopt, true, std::nullopt};
    if (pipeMode.fOwnerCreds) {
        start.owner.emplace();
        start.fRunnable = VLIBCOwnerSwitchPrepare(path, true, &*start.owner);
    }
    // What a forked child may have to tell: a failed group switch, or a pipe end already in place
    // whose close-on-exec could not be cleared.
    if (pipeMode.fOwnerCreds || childEnd <= 2) {
        start.report.emplace();
    }

    // The caller may let the kernel reap children; this one must stay
    // waitable until VLIBCProcPclose has its status.
    VLIBCChildWaitHold();
    const bool fFork = pipeMode.fOwnerCreds || VLIBCChildWaitCallerIgnores();
    const bool fStarted = StartAndList(start, fFork, pEntry);
    LogNotes(start);

    close(childEnd);
    if (start.nullFd >= 0) {
        close(start.nullFd);
    }
    if (!fStarted) {
        VLIBCChildWaitRelease();
        VLIBC_ERROR_SET(VLIBC_ERR_FORK);
        fclose(pEntry->stream);
        free(pEntry);
        return nullptr;
    }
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
    const char **argv = VLIBCSpawnArgv(path, args);
    va_end(args);
    if (!argv) {
        VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }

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
    const pid_t waited = VLIBCChildWaitFor(pid, &status);
    const int waitErrno = errno;
    VLIBCChildWaitRelease();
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
