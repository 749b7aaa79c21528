#include "internal_stdio_null.h"
#include "vlibc/proc.h"

#include <syslog.h>
#include <unistd.h>

pid_t VLIBCProcFork()
{
    const pid_t pid = fork();
    if (pid == -1) {
        syslog(LOG_ERR, "%s:%d fork error, errno=%m", __FILE_NAME__, __LINE__);
        return -1;
    }
    if (pid == 0) {
        VLIBCStdioToNull();
    }
    return pid;
}
