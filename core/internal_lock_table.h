#pragma once
// What the process helpers need of the lock-file table: a fork child closes
// the forking thread's lock files, a spawned program must not inherit them
// either.

#include "vlibc/lock.h"

// The descriptors of the calling thread's open lock files, without making a
// table: how many were stored into rgFds (at most VLIBC_LOCK_TABLE_ROWS).
int VLIBCFileLockTableOpenFds(int rgFds[VLIBC_LOCK_TABLE_ROWS]);

// In a forked child, for the flags that close the lock files: what
// VLIBCFileLockTableCloseAll does, async-signal-safe. It never makes a table:
// the parent gets its own (VLIBCFileLockTableGet) before it forks.
void VLIBCFileLockTableCloseInChild();
