#pragma once
// Per-thread table of the appliance's well-known lock files under
// "/run/vexasdk/lock/", made on first use and closed in every forked child.

#include <cstdint>
#include <cstdio>

// One row; the table ends with a row whose bit is 0 and whose path is "".
typedef struct VLIBC_LOCK_FILE {
  FILE *stream;      // the open lock file, NULL when closed
  const char *path;  // constant string
  uint32_t bit;      // the row's own bit
  int state1;        // zeroed by VLIBCFileLockTableCloseAll and in a forked child
  int state2;        // zeroed in a forked child
} VLIBC_LOCK_FILE;

// Rows in a table, the terminating row included.
inline constexpr int VLIBC_LOCK_TABLE_ROWS = 29;

// The calling thread's table (made on first use), or NULL.
VLIBC_LOCK_FILE *VLIBCFileLockTableGet();

// Closes every open lock file of the calling thread's table: 0, or -1.
int VLIBCFileLockTableCloseAll();

// Child handler of pthread_atfork: closes the table copied from the forking thread.
void VLIBCFileLockTableAtForkChild();

// Destructor of the thread-specific key: closes the files and frees the table.
void VLIBCFileLockTableFree(void *pTable);

// Start-up constructor: creates the key and registers the fork handler.
void VLIBCFileLockTableInit();
