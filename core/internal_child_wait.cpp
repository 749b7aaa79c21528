#include "internal_child_wait.h"

#include <cerrno>

void VLIBCChildWaitBegin(VLIBC_CHILD_WAIT *pWait)
{
    pWait->changed = false;
    if (sigaction(SIGCHLD, nullptr, &pWait->saved) != 0) {
        return;
    }
    const bool fIgnored = !(pWait->saved.sa_flags & SA_SIGINFO) && pWait->saved.sa_handler == SIG_IGN;
    if (!fIgnored && !(pWait->saved.sa_flags & SA_NOCLDWAIT)) {
        return;
    }
    struct sigaction waitable = pWait->saved;
    waitable.sa_flags &= ~SA_NOCLDWAIT;
    if (fIgnored) {
        waitable.sa_handler = SIG_DFL;
    }
    pWait->changed = sigaction(SIGCHLD, &waitable, nullptr) == 0;
}

void VLIBCChildWaitEnd(VLIBC_CHILD_WAIT *pWait)
{
    if (!pWait->changed) {
        return;
    }
    const int savedErrno = errno;
    sigaction(SIGCHLD, &pWait->saved, nullptr);
    pWait->changed = false;
    errno = savedErrno;
}
