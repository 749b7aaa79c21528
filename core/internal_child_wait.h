#pragma once
// While SIGCHLD is ignored or carries SA_NOCLDWAIT the kernel reaps children
// itself: a wait then finds no child and a failed program would pass. These
// keep the children forked between Begin and End waitable.

#include <signal.h>

typedef struct VLIBC_CHILD_WAIT {
  struct sigaction saved;  // the caller's action of SIGCHLD
  bool changed;            // the action was replaced and must be put back
} VLIBC_CHILD_WAIT;

// Before the fork: replaces an action that reaps children by one that does not.
void VLIBCChildWaitBegin(VLIBC_CHILD_WAIT *pWait);

// After the wait, and in the child before it runs a program: puts the caller's
// action back (nothing when Begin changed nothing). Keeps errno.
void VLIBCChildWaitEnd(VLIBC_CHILD_WAIT *pWait);
