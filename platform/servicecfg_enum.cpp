// Lists the valid base configuration files; invalid ones go to the error directory.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal_servicecfg.h"
#include "vexa/service.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/list.h"
#include "vlibc/log.h"

namespace {

bool EndsWithCfg(const char *szName)
{
    const size_t len = std::strlen(szName);
    return len >= 4 && std::strcmp(szName + len - 4, ".cfg") == 0;
}

// Moves an invalid base file into the error directory, where it no longer counts as a service.
void MoveToErrorDir(const char *szFrom, const char *szName)
{
    char szTo[kServiceCfgEnumPathSize];
    const int n = std::snprintf(szTo, sizeof szTo, "%s/%s", kServiceCfgErrorDir, szName);
    if (n < 0 || static_cast<size_t>(n) >= sizeof szTo) {
        ERROR_AT("error path for [%s] is too long, left in place", szFrom);
        return;
    }
    if (mkdir(kServiceCfgErrorDir, 0755) != 0) {
        ERROR_AT("Failed to mkdir [%s] errno=%d/%m", kServiceCfgErrorDir, errno);
    }
    if (rename(szFrom, szTo) != 0) {
        ERROR_AT("Failed to move file [%s] to [%s] errno=%d/%m", szFrom, szTo, errno);
    }
}

}  // namespace

int VEXAServiceCfgEnum(VLIBC_STR_LIST **ppList)
{
    if (ppList == nullptr || *ppList == nullptr) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    VexaListHolder names(1024);
    if (names.list == nullptr || VLIBCFileEnumDir(kServiceCfgBaseDir, nullptr, &names.list, VLIBC_FILE_ENUM_REG) < 0) {
        return -1;
    }
    for (int i = 0; i < names.list->count; ++i) {
        const char *szName = VLIBCListGet(names.list, i);
        if (szName == nullptr || !EndsWithCfg(szName)) {
            continue;
        }
        char szPath[kServiceCfgEnumPathSize];
        const int n = std::snprintf(szPath, sizeof szPath, "%s/%s", kServiceCfgBaseDir, szName);
        if (n < 0 || static_cast<size_t>(n) >= sizeof szPath) {
            // A cut path would name another file: neither list nor move this one.
            ERROR_AT("service file name [%s] is too long, skipped", szName);
            continue;
        }
        if (VEXAServiceCfgValidate(szPath) == 0) {
            if (VLIBCListAppend(ppList, szPath) < 0) {
                return -1;  // a service left out must not pass for a complete list
            }
        } else {
            MoveToErrorDir(szPath, szName);
        }
    }
    return 0;
}
