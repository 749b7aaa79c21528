#pragma once
// What a program started without fork needs of the lock-file table: a fork
// child closes the forking thread's lock files, a spawned program must not
// inherit them either.

#include "vlibc/lock.h"

// The descriptors of the calling thread's open lock files, without making a
// table: how many were stored into rgFds (at most VLIBC_LOCK_TABLE_ROWS).
int VLIBCFileLockTableOpenFds(int rgFds[VLIBC_LOCK_TABLE_ROWS]);
