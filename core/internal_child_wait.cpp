#include "internal_child_wait.h"

#include <cerrno>
#include <csignal>
#include <pthread.h>
#include <sys/wait.h>

namespace {

// All under gMutex, except that a forked child reads gSaved and gChanged: its
// parent's hold keeps them from changing.
pthread_mutex_t gMutex = PTHREAD_MUTEX_INITIALIZER;
int gHolds = 0;
bool gChanged = false;        // the action is the library's, gSaved to come back
struct sigaction gSaved {};   // the caller's action
struct sigaction gInstalled {}; // the library's, as the kernel reports it

bool ReapsChildren(const struct sigaction &action)
{
    return action.sa_flags & SA_NOCLDWAIT || (!(action.sa_flags & SA_SIGINFO) && action.sa_handler == SIG_IGN);
}

bool SameAction(const struct sigaction &a, const struct sigaction &b)
{
    if (a.sa_flags != b.sa_flags) {
        return false;
    }
    if (a.sa_flags & SA_SIGINFO ? a.sa_sigaction != b.sa_sigaction : a.sa_handler != b.sa_handler) {
        return false;
    }
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&a.sa_mask, sig) != sigismember(&b.sa_mask, sig)) {
            return false;
        }
    }
    return true;
}

void Begin()
{
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) != 0 || !ReapsChildren(current)) {
        return;
    }
    struct sigaction waitable = current;
    waitable.sa_flags &= ~SA_NOCLDWAIT;
    if (!(waitable.sa_flags & SA_SIGINFO) && waitable.sa_handler == SIG_IGN) {
        waitable.sa_handler = SIG_DFL;
    }
    if (sigaction(SIGCHLD, &waitable, nullptr) != 0) {
        return;
    }
    gSaved = current;
    gInstalled = {};
    gChanged = sigaction(SIGCHLD, nullptr, &gInstalled) == 0;
    if (!gChanged) {
        sigaction(SIGCHLD, &gSaved, nullptr);
    }
}

// Children that ended while the action kept them waitable would stay zombies
// for good once the reaping action is back: nobody can wait for them any more.
void ReapEnded()
{
    for (;;) {
        siginfo_t info {};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) {
            return;
        }
    }
}

void End()
{
    gChanged = false;
    struct sigaction current {};
    if (sigaction(SIGCHLD, nullptr, &current) != 0 || !SameAction(current, gInstalled)) {
        return; // the caller set an action of its own meanwhile: it stays
    }
    if (sigaction(SIGCHLD, &gSaved, nullptr) == 0) {
        ReapEnded();
    }
}

} // namespace

void VLIBCChildWaitHold()
{
    const int savedErrno = errno;
    pthread_mutex_lock(&gMutex);
    // Not only the first hold: a caller may set an action that reaps children while a pipe of
    // its own is still open, and the programs started after that need their status all the same.
    ++gHolds;
    Begin();
    pthread_mutex_unlock(&gMutex);
    errno = savedErrno;
}

void VLIBCChildWaitRelease()
{
    const int savedErrno = errno;
    pthread_mutex_lock(&gMutex);
    if (gHolds > 0 && --gHolds == 0 && gChanged) {
        End();
    }
    pthread_mutex_unlock(&gMutex);
    errno = savedErrno;
}

void VLIBCChildWaitRestoreInChild()
{
    if (gChanged) {
        const int savedErrno = errno;
        sigaction(SIGCHLD, &gSaved, nullptr);
        errno = savedErrno;
    }
}

// A fork never copies the lock half-taken. The child has none of its parent's
// programs: it starts without holds, and a library action it inherited goes
// back to the caller's when its own last hold ends.
__attribute__((constructor)) static void VLIBCChildWaitInit()
{
    // The child handler only stores: in the child another thread may have held any lock at the fork.
    pthread_atfork([] { pthread_mutex_lock(&gMutex); }, [] { pthread_mutex_unlock(&gMutex); },
                   [] {
                       static const pthread_mutex_t kUnlocked = PTHREAD_MUTEX_INITIALIZER;
                       gMutex = kUnlocked;
                       gHolds = 0;
                   });
}

bool VLIBCChildWaitCallerIgnores()
{
    pthread_mutex_lock(&gMutex);
    const bool fIgnores = gChanged && !(gSaved.sa_flags & SA_SIGINFO) && gSaved.sa_handler == SIG_IGN;
    pthread_mutex_unlock(&gMutex);
    return fIgnores;
}

pid_t VLIBCChildWaitFor(pid_t pid, int *pStatus)
{
    pid_t waited;
    do {
        waited = waitpid(pid, pStatus, 0);
    } while (waited == -1 && errno == EINTR);
    return waited;
}
