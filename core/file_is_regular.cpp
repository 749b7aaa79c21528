// Tests for a regular file, following symbolic links.
#include <sys/stat.h>

#include "vlibc/file.h"

int VLIBCFileIsRegular(const char *szPath)
{
    struct stat st {};
    if (szPath == nullptr || stat(szPath, &st) != 0) {
        return 0;
    }
    return S_ISREG(st.st_mode) ? 1 : 0;
}
