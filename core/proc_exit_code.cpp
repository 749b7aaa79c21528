#include "vlibc/proc.h"

#include <sys/wait.h>

// The one reading of a child's wait status: only a program that exited with 0
// succeeded. A shell passes a signal on by ending the same way (bash execs a
// lone command), so a signal is reported as a shell would report it, never as
// the 0 that bits 8 to 15 of such a status hold.
int VLIBCProcExitCode(int status)
{
    if (status == -1) {
        return 255;
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return 255;
}
