// Whether a service is an add-on package: its configuration says "is_package": "yes".
#include <cstring>

#include "internal_arg.h"
#include "vexa/service.h"

int VEXAServiceIsPackage(const char *szService)
{
    if (szService == nullptr) {
        VEXA_ARG_FAILED("((void *)0) != szService");
        return 0;
    }
    char szValue[32] = {};
    return VEXAServiceCfgStringValueGet(szService, "is_package", szValue, sizeof szValue) == 1 &&
                   std::strcmp(szValue, "yes") == 0
               ? 1
               : 0;
}
