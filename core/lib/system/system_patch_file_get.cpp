// Log lines name this unit by its path in the library.
#define UNIT_LOG_NAME "lib/system/system_patch_file_get.cpp"

#include "vlibc/log.h"
#include "vlibc/scoped.h"
#include "vlibc/system.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <memory>

namespace {

// Handled by other steps of the update, never part of the list.
const char *const grgszPatchFileExclude[] = {
    "hda1.tgz",
    "indexdb.txz",
    "vexahdpack_img.txz",
    "checksum.vexa",
    "RedBoot.msys",
};

bool IsExcluded(const char *szName)
{
    for (const char *szExclude : grgszPatchFileExclude) {
        if (strcmp(szName, szExclude) == 0)
            return true;
    }
    return false;
}

} // namespace

int VLIBCSystemPatchFileGet(const char *szDirectory, char rgszPathInfo[][64], int size, int *pCount)
{
    if (!szDirectory || !rgszPathInfo || size <= 0 || !pCount) {
        ERROR_AT("parameter cannot be NULL");
        return -1;
    }

    vlibc::UniqueDir dir(opendir(szDirectory));
    if (!dir) {
        ERROR_AT("failed to open %s directory", szDirectory);
        return -5;
    }

    const int rows = size / 64;
    *pCount = 0;
    for (;;) {
        errno = 0;
        struct dirent *pEntry = readdir(dir.get());
        if (!pEntry) {
            // A listing cut short by a read error would pass for the whole patch.
            if (errno != 0) {
                ERROR_AT("failed to read %s directory (%m)", szDirectory);
                return -5;
            }
            break;
        }
        if (pEntry->d_type != DT_REG || IsExcluded(pEntry->d_name))
            continue;
        if (*pCount >= rows) {
            ERROR_AT("not enough space for rgszPathInfo[][]");
            return -7;
        }
        // A cut name would leave a file of the patch out of the list unnoticed.
        const size_t length = strlen(pEntry->d_name);
        if (length >= sizeof rgszPathInfo[0]) {
            ERROR_AT("name of %s too long for rgszPathInfo[][]", pEntry->d_name);
            return -7;
        }
        memcpy(rgszPathInfo[*pCount], pEntry->d_name, length + 1);
        ++*pCount;
    }
    return 0;
}
