// The kind of a file system entry in words, for log lines about what stands at a name.
#include <sys/stat.h>

#include "vlibc/file.h"

const char *VLIBCFileKindName(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG:
        return "file";
    case S_IFDIR:
        return "directory";
    case S_IFLNK:
        return "symbolic link";
    case S_IFIFO:
        return "FIFO";
    case S_IFCHR:
        return "character device";
    case S_IFBLK:
        return "block device";
    case S_IFSOCK:
        return "socket";
    default:
        return "file of unknown kind";
    }
}
