// Lists the names of a directory's entries (directories, regular files or both) into a string list.
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>

#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/list.h"
#include "vlibc/scoped.h"

namespace {

}  // namespace

int VLIBCFileEnumDir(const char *szDirectory, const char *szPattern, VLIBC_STR_LIST **ppList, unsigned flags)
{
    // Appending needs a list to append to: a missing one is a bad parameter too.
    if (szDirectory == nullptr || ppList == nullptr || *ppList == nullptr ||
        (flags & VLIBC_FLAGS_INVALID_BIT) != 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    vlibc::UniqueDir dir(opendir(szDirectory));
    if (!dir) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    if ((flags & (VLIBC_FILE_ENUM_DIR | VLIBC_FILE_ENUM_REG)) == 0) {
        flags |= VLIBC_FILE_ENUM_DIR | VLIBC_FILE_ENUM_REG;
    }
    while (const dirent *entry = readdir(dir.get())) {
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        char szPath[4096];
        const int n = snprintf(szPath, sizeof(szPath), "%s/%s", szDirectory, entry->d_name);
        struct stat st {};
        if (n < 0 || static_cast<size_t>(n) >= sizeof(szPath) || stat(szPath, &st) != 0) {
            continue;
        }
        const bool keep = (S_ISDIR(st.st_mode) && (flags & VLIBC_FILE_ENUM_DIR)) ||
                          (S_ISREG(st.st_mode) && (flags & VLIBC_FILE_ENUM_REG));
        if (!keep) {
            continue;
        }
        if (szPattern != nullptr && VLIBCFileLineMatch(entry->d_name, szPattern, flags) != 1) {
            continue;
        }
        VLIBCListAppend(ppList, entry->d_name);  // an entry that cannot be added is left out
    }
    return (*ppList)->count;
}
