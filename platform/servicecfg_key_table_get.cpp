// The key table: which string array of a service's configuration each bit names.
#include "vexa/service.h"

namespace {

// Each row holds a bit, the array's key, the top-level object that holds the array (null when the
// array is at the top level), and the layer VEXAServiceCfgConfigInfoSet writes to. Readers walk
// the table until a row with a null szKey, so the all-null row must stay last.
const VEXA_SERVICECFG_KEY gServiceCfgKeyTable[] = {
    {VEXA_SERVICECFG_VOLUME, "volume", "required_resource", VEXA_SERVICECFG_LAYER_OVERRIDE},
    {VEXA_SERVICECFG_SHARE, "share", "required_resource", VEXA_SERVICECFG_LAYER_OVERRIDE},
    {VEXA_SERVICECFG_CUSTOM, "custom", nullptr, VEXA_SERVICECFG_LAYER_RUNTIME},
    {VEXA_SERVICECFG_UPSTART, "upstart", "init_job_map", VEXA_SERVICECFG_LAYER_OVERRIDE},
    {VEXA_SERVICECFG_SYSV, "sysv", "init_job_map", VEXA_SERVICECFG_LAYER_OVERRIDE},
    {VEXA_SERVICECFG_REQUIRED_SERVICE, "required_vexaservice", nullptr, VEXA_SERVICECFG_LAYER_OVERRIDE},
    {VEXA_SERVICECFG_CONFLICT_SERVICE, "conflict_vexaservice", nullptr, VEXA_SERVICECFG_LAYER_OVERRIDE},
    {VEXA_SERVICECFG_FIREWALL_SECTION, "firewall_section_map", nullptr, VEXA_SERVICECFG_LAYER_OVERRIDE},
    {VEXA_SERVICECFG_REQUEST_SERVICE, "request_service", nullptr, VEXA_SERVICECFG_LAYER_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

}  // namespace

const VEXA_SERVICECFG_KEY *VEXAServiceCfgKeyTableGet()
{
    // The table is static storage, so the pointer stays valid for the whole program and must not
    // be freed.
    return gServiceCfgKeyTable;
}
