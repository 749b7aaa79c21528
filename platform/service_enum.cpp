// Names of all services with a valid base configuration file.
#include <cstdio>
#include <cstring>

#include "internal_servicecfg.h"
#include "vexa/service.h"
#include "vlibc/error.h"
#include "vlibc/list.h"

int VEXAServiceEnum(VLIBC_STR_LIST **ppList)
{
    if (ppList == nullptr || *ppList == nullptr) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    VexaListHolder paths(512);
    if (paths.list == nullptr || VEXAServiceCfgEnum(&paths.list) < 0) {
        return -1;
    }
    for (int i = 0; i < paths.list->count; ++i) {
        const char *szPath = VLIBCListGet(paths.list, i);
        if (szPath == nullptr) {
            continue;
        }
        const char *szSlash = std::strrchr(szPath, '/');
        const char *szFile = szSlash != nullptr ? szSlash + 1 : szPath;
        char szName[kServiceCfgEnumPathSize];
        const int n = std::snprintf(szName, sizeof szName, "%s", szFile);
        if (n < 4 || static_cast<size_t>(n) >= sizeof szName) {
            continue;  // never from the enumeration, which lists only whole "*.cfg" paths of this size
        }
        szName[n - 4] = '\0';  // drop ".cfg"
        if (VLIBCListAppend(ppList, szName) < 0) {
            return -1;  // a service left out must not pass for a complete list
        }
    }
    return 0;
}
