/*
 * Points descriptors 0, 1 and 2 at /dev/null; the opened descriptor is closed only when it is not
 * one of them.
 */
#include "internal_stdio_null.h"

#include <fcntl.h>
#include <unistd.h>

void VLIBCStdioToNull()
{
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0) {
        return;
    }
    for (int target = 0; target <= 2; ++target) {
        dup2(fd, target);
    }
    if (fd > 2) {
        close(fd);
    }
}
