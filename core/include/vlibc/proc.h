#pragma once
// Child processes: prepared forks, running programs and waiting for them,
// interruption-safe I/O, questions about other processes, and pipes to and
// from programs started without a shell.
//
// Safe beside other threads of the caller: what a child made here does before
// its program runs (or before VLIBCProcForkWithFlags and VLIBCProcFork return
// in it) is system calls only, all prepared before the fork, so a lock of the C
// library that another thread held at the fork (the environment's, the system
// log's, the allocator's) is never waited for there. Failures of those steps are
// logged by the caller's process, before the call returns.

#include <cstddef>
#include <cstdio>
#include <sys/types.h>

// Fork flags. Each step runs in the child only, always in this order whatever
// order the bits are given in: priority, environment, lock files, standard
// streams, other descriptors, daemon, session, working directory.
enum : int {
  VLIBC_FORK_STDIO_NULL = 0x01,        // descriptors 0, 1 and 2 on "/dev/null"
  VLIBC_FORK_CLOSE_LOCK_FILES = 0x02,  // close the thread's lock-file table
  VLIBC_FORK_CLOSE_ALL_FDS = 0x04,     // close descriptors from 3 up (and the lock files)
  VLIBC_FORK_ENV_PATH_ONLY = 0x08,     // clear the environment but "PATH"
  VLIBC_FORK_CHDIR_ROOT = 0x10,        // working directory "/"
  VLIBC_FORK_SETSID = 0x20,            // a new session
  VLIBC_FORK_DAEMON = 0x40,            // detach through a second fork
  VLIBC_FORK_PRIORITY_ZERO = 0x80,     // nice value 0
  VLIBC_EXEC_OWNER_CREDS = 0x100,      // VLIBCProcExecl only: run as the program file's owner
};

// Pipe mode letters for VLIBCProcPopen and VLIBCProcPopenArgv, given as a text
// ("r", "rB", "we" ...). Exactly one of read and write.
inline constexpr char VLIBC_POPEN_MODE_READ = 'r';         // read the program's output
inline constexpr char VLIBC_POPEN_MODE_WRITE = 'w';        // write the program's input
inline constexpr char VLIBC_POPEN_MODE_CLOEXEC = 'e';      // caller's end stays close-on-exec
inline constexpr char VLIBC_POPEN_MODE_OWNER_CREDS = 'p';  // run as the program file's owner
inline constexpr char VLIBC_POPEN_MODE_BOTH = 'B';         // with 'r': standard error piped too
inline constexpr char VLIBC_POPEN_MODE_ERROR_ONLY = 'E';   // with 'r': only standard error piped

// One open pipe in the process-wide list, newest first.
typedef struct VLIBC_POPEN_ENTRY {
  FILE *stream;                   // the caller's end
  pid_t pid;                      // the program's process
  struct VLIBC_POPEN_ENTRY *next; // the next older pipe, NULL at the end
} VLIBC_POPEN_ENTRY;

// Parent: the child's pid (with VLIBC_FORK_DAEMON: 1 once the program is
// detached), -1 on failure. Child (grandchild with VLIBC_FORK_DAEMON): 0.
pid_t VLIBCProcForkWithFlags(int flags);

// Plain fork whose child has its standard streams on "/dev/null".
pid_t VLIBCProcFork();

// The exit code of a wait status (of system(), waitpid or VLIBCProcPclose) as a
// shell reports it: the exit status 0..255 after a normal exit, 128+N after
// signal N, 255 for -1 (no status) or any other status. A command succeeded
// exactly when this is 0; every caller reads a child's status through it.
int VLIBCProcExitCode(int status);

// Runs path with the vector {path, arguments..., NULL} in a child prepared by
// flags and waits for it: the exit status 0..255 (255 also when the program
// cannot be started), 0 when the wait finds no child, -1 on failure. The list
// ends with a null pointer (pass NULL or nullptr, never a plain 0).
int VLIBCProcExecl(const char *path, int flags, ...);

// VLIBCProcExecl(path, 0xBB, a1, a2, a3, a4, NULL): a null argument ends the list.
int VLIBCProcExec(const char *path, const char *a1 = nullptr, const char *a2 = nullptr,
                  const char *a3 = nullptr, const char *a4 = nullptr);

// read, write and fgets tried at most three times while interrupted by a
// signal; errno is left as it was before the call.
ssize_t VLIBCProcRead(int fd, void *pBuffer, size_t count);
ssize_t VLIBCProcWrite(int fd, const void *pBuffer, size_t count);
char *VLIBCProcFgets(char *szBuffer, int size, FILE *pStream);

// 1 when the process exists (also when it belongs to another user), else 0.
int VLIBCProcAlive(pid_t pid);

// The number in a pid file, 0 when it holds none, -1 for a NULL path or a file
// that cannot be opened.
int VLIBCProcReadPidFile(const char *path);

// Pipe to (mode 'w') or from (mode 'r') the program path started with argv
// (passed unchanged, argv[0] included); NULL on failure. Safe from several
// threads: no program started here holds another open pipe's end.
//
// SIGCHLD while a pipe is open (and while VLIBCProcExecl waits): a caller
// whose action lets the kernel reap children finds it replaced, so that the
// program's status can be collected. SIG_IGN reads as SIG_DFL and SA_NOCLDWAIT
// is cleared; a handler stays and runs as before. An action that reaps children,
// set while a pipe is open, is replaced the same way when the next program is
// started here (a pipe's program that ends while that action stands is reaped
// by the kernel, and its VLIBCProcPclose returns 0). The caller's own children
// that end meanwhile are kept as zombies, and a wait of the caller for any
// child may collect them, or a pipe's program, whose VLIBCProcPclose then
// returns 0. When the last pipe is closed the caller's latest action comes back,
// unless the caller set an action of its own after it (that one stays), and
// the children that ended in between are reaped, as the caller's action would
// have done. Programs started here get the caller's action (an ignored
// SIGCHLD stays ignored).
FILE *VLIBCProcPopenArgv(const char *path, const char *mode, char *const argv[]);

// VLIBCProcPopenArgv with the vector {path, arguments..., NULL}.
FILE *VLIBCProcPopen(const char *path, const char *mode, ...);

// Closes a stream of the two above and waits for its program: the wait status
// as waitpid gives it, 0 when the wait finds no child, -1 on failure.
int VLIBCProcPclose(FILE *pStream);

// The spin lock of the open-pipe list.
void VLIBCProcPopenLock();
void VLIBCProcPopenUnlock();

// Start-up constructor: every forked child starts with the pipe-list lock released.
void VLIBCProcPopenInit();
