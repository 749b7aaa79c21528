// Appends one line to a log file and syncs it.
#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "vlibc/error.h"
#include "vlibc/file.h"

int VLIBCErrorLogSet(const char *szPath, const char *szText)
{
    if (szPath == nullptr || szText == nullptr) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    FILE *fp = fopen(szPath, "a+e");
    if (fp == nullptr) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    if (fprintf(fp, "%s", szText) < 0 || fputs("\n", fp) == EOF) {
        VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
        fclose(fp);
        return -1;
    }
    // The line only counts as written once it left the stream buffer; a device that cannot be
    // synced (EINVAL, e.g. a pipe or a character device) is no failure of the write.
    bool failed = fflush(fp) != 0;
    if (!failed && fsync(fileno(fp)) != 0 && errno != EINVAL && errno != EROFS) {
        failed = true;
    }
    if (fclose(fp) != 0) {
        failed = true;
    }
    if (failed) {
        VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
        return -1;
    }
    return 0;
}
