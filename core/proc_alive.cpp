#include "vlibc/proc.h"

#include <cerrno>
#include <csignal>

int VLIBCProcAlive(pid_t pid)
{
    // EPERM: the process exists but belongs to another user.
    return kill(pid, 0) == 0 || errno == EPERM ? 1 : 0;
}
