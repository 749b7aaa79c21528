// The path of one layer file of a service's configuration.
#include <cstdio>

#include "internal_arg.h"
#include "vexa/service.h"
#include "vlibc/error.h"

namespace {

constexpr const char *kLayerFormats[] = {
    "/usr/vexa/etc/vexaservice.d/%s.cfg",
    "/usr/vexa/etc/vexaservice.override/%s.cfg",
    "/run/vexaservice/service/%s.cfg",
};

}  // namespace

int VEXAServiceCfgConfigPathGet(int layer, const char *szService, char *szPath, int cbPath)
{
    if (szService == nullptr) {
        VEXA_ARG_FAILED("((void *)0) != szServ");
        return -1;
    }
    if (szPath == nullptr) {
        VEXA_ARG_FAILED("((void *)0) != szPath");
        return -1;
    }
    if (cbPath <= 0) {
        VEXA_ARG_FAILED("0 < cbPath");
        return -1;
    }
    if (layer < VEXA_SERVICECFG_LAYER_BASE || layer > VEXA_SERVICECFG_LAYER_RUNTIME) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // A longer path is cut to the buffer; callers that open the file refuse a path that fills
    // their buffer, since a cut one names another file.
    std::snprintf(szPath, static_cast<size_t>(cbPath), kLayerFormats[layer], szService);
    return 0;
}
