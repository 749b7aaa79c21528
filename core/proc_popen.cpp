#include "internal_child_report.h"
#include "internal_child_wait.h"
#include "internal_credentials.h"
#include "internal_spawn.h"
#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/scoped.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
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

// What a forked child may tell after its start (a failed group switch, a pipe end whose
// close-on-exec could not be cleared), and what the log lines need. Read without waiting once
// the program is started, and again in VLIBCProcPclose after the wait, when all the child sent
// is there; never read to its end, which waits for every child holding the report's end, also one
// that another thread of the caller forked meanwhile and that may never run a program.
struct ChildNotes {
    VlibcChildReport report;
    std::optional<VlibcOwnerSwitch> owner; // with 'p', for the log line of a failed group switch
    const VLIBC_POPEN_ENTRY *pEntry = nullptr; // the pipe they belong to, once listed
    ChildNotes *pNext = nullptr;
};

// The notes of the listed pipes whose programs were forked, newest first; guarded by gPopenLock.
ChildNotes *g_pListedNotes = nullptr;

// Parent: the log lines of what a forked child sent and could not log itself, as far as it is there.
void LogNotes(ChildNotes &notes)
{
    const vlibc::KeepErrno keep;
    for (const VlibcChildNote &note : notes.report.Collect()) {
        if (note.event == VlibcChildEvent::kKeepOnExec) {
            errno = note.err;
            ERROR_AT("fcntl failed, %m");
        } else if (note.event == VlibcChildEvent::kGroups && notes.owner) {
            VLIBCOwnerSwitchLogGroups(*notes.owner, note.err);
        }
    }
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
    std::unique_ptr<ChildNotes> notes;      // where a forked child tells what it could not log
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
        if (fcntl(fd, F_SETFD, 0) == -1 && start.notes) {
            start.notes->report.Send(VlibcChildEvent::kKeepOnExec, errno);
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
        } else if (groupsErr != 0 && start.notes) {
            start.notes->report.Send(VlibcChildEvent::kGroups, groupsErr);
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

// The program's start, under the list lock: every program started here closes every caller end
// listed now. True with *pPid when a child was made, *pfForked when by fork.
bool Start(ProgramStart &start, bool fFork, pid_t *pPid, bool *pfForked)
{
    VLIBCProcPopenLock();
    if (!ListedCallerEnds(&start.listedEnds)) {
        VLIBCProcPopenUnlock();
        return false;
    }
    bool fStarted = false;
    *pfForked = false;
    if (!fFork) {
        fStarted = RunSpawned(start, pPid) == 0;
    }
    // A program that was not spawned, whatever the reason, is started from a forked copy: only
    // there does a child that cannot be made (no stream) differ from a program that cannot be
    // started (status 127), and the spawn left nothing behind.
    if (!fStarted) {
        *pPid = fork();
        if (*pPid == 0) {
            VLIBCProcPopenUnlock();
            RunForked(start);
        }
        fStarted = *pPid > 0;
        *pfForked = fStarted;
    }
    if (start.notes) {
        start.notes->report.CloseWriteEnd(); // only the child holds it now
    }
    VLIBCProcPopenUnlock();
    return fStarted;
}

// Lists a started program's pipe with the notes its child may still send (null when none). The
// caller end becomes inheritable only here, with the lock held: a program started before its
// pipe was listed did not close it, and must not have it.
void List(VLIBC_POPEN_ENTRY *pEntry, bool fKeepCloexec, std::unique_ptr<ChildNotes> notes)
{
    VLIBCProcPopenLock();
    if (!fKeepCloexec) {
        ClearCloexec(fileno(pEntry->stream));
    }
    pEntry->next = gpPopenList;
    gpPopenList = pEntry;
    if (notes) {
        notes->pEntry = pEntry;
        notes->pNext = g_pListedNotes;
        g_pListedNotes = notes.release();
    }
    VLIBCProcPopenUnlock();
}

// The lock held: the notes of a pipe, taken off their list; null when there are none.
std::unique_ptr<ChildNotes> TakeListedNotes(const VLIBC_POPEN_ENTRY *pEntry)
{
    for (ChildNotes **ppNotes = &g_pListedNotes; *ppNotes; ppNotes = &(*ppNotes)->pNext) {
        if ((*ppNotes)->pEntry == pEntry) {
            ChildNotes *pNotes = *ppNotes;
            *ppNotes = pNotes->pNext;
            return std::unique_ptr<ChildNotes>(pNotes);
        }
    }
    return nullptr;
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
    ProgramStart start {path, argv, pipeMode, childEnd, VLIBCSpawnOpenNull(), {}, std::nullopt, true, nullptr};
    if (pipeMode.fOwnerCreds) {
        start.owner.emplace();
        start.fRunnable = VLIBCOwnerSwitchPrepare(path, true, &*start.owner);
    }
    // What a forked child may have to tell: a failed group switch, or a pipe end already in place
    // whose close-on-exec could not be cleared. Without room for them the start goes on.
    if (pipeMode.fOwnerCreds || childEnd <= 2) {
        start.notes.reset(new (std::nothrow) ChildNotes);
    }

    // The caller may let the kernel reap children; this one must stay
    // waitable until VLIBCProcPclose has its status.
    VLIBCChildWaitHold();
    const bool fFork = pipeMode.fOwnerCreds || VLIBCChildWaitCallerIgnores();
    bool fForked = false;
    const bool fStarted = Start(start, fFork, &pEntry->pid, &fForked);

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
    if (!fForked) {
        start.notes.reset(); // a spawned program's set-up reports nothing
    }
    if (start.notes) {
        start.notes->owner = std::move(start.owner); // the child has its own copy
        LogNotes(*start.notes);
    }
    List(pEntry, pipeMode.fKeepCloexec, std::move(start.notes));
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
    std::unique_ptr<ChildNotes> notes;
    VLIBCProcPopenLock();
    for (VLIBC_POPEN_ENTRY **ppEntry = &gpPopenList; *ppEntry; ppEntry = &(*ppEntry)->next) {
        VLIBC_POPEN_ENTRY *pEntry = *ppEntry;
        if (pEntry->stream == pStream) {
            fclose(pStream);
            *ppEntry = pEntry->next;
            pid = pEntry->pid;
            notes = TakeListedNotes(pEntry);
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
    if (notes) {
        LogNotes(*notes); // the program has ended: all its child sent is there
    }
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
