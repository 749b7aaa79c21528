/*
 * Forks and logs a failed fork; only the child then calls VLIBCStdioToNull, while the parent gets
 * the pid.
 */
#include "internal_stdio_null.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

#include <unistd.h>

pid_t VLIBCProcFork()
{
    const pid_t pid = fork();
    if (pid == -1) {
        ERROR_AT("fork error, errno=%m");
        return -1;
    }
    if (pid == 0) {
        VLIBCStdioToNull();
    }
    return pid;
}
