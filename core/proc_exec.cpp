#include "vlibc/proc.h"

// Every program run this way gets priority 0, only "PATH", "/dev/null" as its
// standard streams, its own session and "/" as working directory.
int VLIBCProcExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4)
{
    constexpr int kFlags = VLIBC_FORK_PRIORITY_ZERO | VLIBC_FORK_SETSID | VLIBC_FORK_CHDIR_ROOT |
                           VLIBC_FORK_ENV_PATH_ONLY | VLIBC_FORK_CLOSE_LOCK_FILES | VLIBC_FORK_STDIO_NULL;
    static_assert(kFlags == 0xBB);
    return VLIBCProcExecl(path, kFlags, a1, a2, a3, a4, static_cast<const char *>(nullptr));
}
