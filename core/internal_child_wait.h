#pragma once
// While SIGCHLD is ignored or carries SA_NOCLDWAIT the kernel reaps children
// itself: a wait then finds no child and a failed program would pass. Every
// unit that waits for a program of its own takes a hold for as long as it
// needs the program's status. The holds are counted process-wide: every one
// replaces an action that reaps children by one that does not (the caller may
// have set such an action while an earlier hold was kept), the last one puts
// the caller's latest action back (only when nobody changed it meanwhile) and
// then reaps what ended in between, as the caller's action would have.

#include <sys/types.h>

// Before the fork or spawn of a program whose status is wanted.
void VLIBCChildWaitHold();

// After that program's wait (or when it was never started). Keeps errno.
void VLIBCChildWaitRelease();

// In a forked child, under the parent's hold, before it runs a program: the
// program gets the caller's action. Keeps errno.
void VLIBCChildWaitRestoreInChild();

// Under a hold: the caller's action is SIG_IGN. A program keeps an ignored
// SIGCHLD across exec, so only a forked child can pass that on.
bool VLIBCChildWaitCallerIgnores();

// waitpid for that program, started again when a signal interrupts it.
pid_t VLIBCChildWaitFor(pid_t pid, int *pStatus);
