// Reads one layer of a service's configuration, or the merged view of all three.
#include <json-c/json.h>
#include <unistd.h>

#include "internal_arg.h"
#include "internal_servicecfg.h"
#include "vexa/service.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

// Returns a new reference that the caller releases with json_object_put, or null. The base layer
// must exist, be an object and pass VEXAServiceCfgValidate. An override or runtime layer that is
// missing or does not parse comes back as an empty object.
json_object *VEXAServiceCfgRootObjectGet(const char *szService, int layer)
{
    if (szService == nullptr) {
        VEXA_ARG_FAILED("((void *)0) != szServ");
        return nullptr;
    }
    char szPath[kServiceCfgPathSize];
    bool havePath = VEXAServiceCfgConfigPathGet(layer, szService, szPath, sizeof szPath) == 0;
    // A path that fills the buffer may have been cut by snprintf and would name another file, so
    // it is refused.
    if (havePath && !ServiceCfgPathFits(szPath, sizeof szPath)) {
        VLIBC_ERROR_SET(VLIBC_ERR_BUFFER_TOO_SMALL);
        havePath = false;
    }
    if (!havePath) {
        ERROR_AT("Fail to get config for service [%s]", szService);
        return nullptr;
    }
    const bool regular = VLIBCFileIsRegular(szPath) == 1;
    if (layer == VEXA_SERVICECFG_LAYER_BASE && !regular) {
        ERROR_AT("service config for service [%s] is not exist", szService);
        return nullptr;
    }
    // A missing optional layer, or one that does not parse, adds nothing: an empty object.
    json_object *obj = regular ? json_object_from_file(szPath) : nullptr;
    if (obj == nullptr) {
        obj = json_object_new_object();
        if (obj == nullptr) {
            ERROR_AT("Failed to create json object for service [%s]", szService);
            return nullptr;
        }
    }
    if (layer != VEXA_SERVICECFG_LAYER_BASE) {
        if (!json_object_is_type(obj, json_type_object)) {
            ERROR_AT("Incorrect object format on service [%s] type [%d] config, remove file [%s]", szService, layer,
                     szPath);
            // A later layer that parses to a non-object is deleted. The next read then finds it
            // missing and gets an empty object instead of failing again.
            if (unlink(szPath) != 0) {
                ERROR_AT("Failed to remove [%s] (%m)", szPath);
            }
            json_object_put(obj);
            return nullptr;
        }
        return obj;
    }
    if (!json_object_is_type(obj, json_type_object)) {
        ERROR_AT("Incorrect object format on service [%s]", szService);
        json_object_put(obj);
        return nullptr;
    }
    // Validation reads the file again from szPath rather than checking obj.
    if (VEXAServiceCfgValidate(szPath) != 0) {
        ERROR_AT("Failed to validate service file [%s]", szPath);
        json_object_put(obj);
        return nullptr;
    }
    return obj;
}

// Merges only at the top level. Each key of pSource replaces the whole value in pTarget, so an
// init_job_map in a later layer replaces the earlier one instead of merging into it. If either
// argument is not an object, nothing happens.
void VEXAServiceCfgRootObjectMerge(json_object *pSource, json_object *pTarget)
{
    if (pSource == nullptr || pTarget == nullptr || !json_object_is_type(pSource, json_type_object) ||
        !json_object_is_type(pTarget, json_type_object)) {
        return;
    }
    json_object_object_foreach(pSource, key, value)
    {
        json_object_object_del(pTarget, key);
        // json_object_get adds a reference, so the value stays alive in pTarget after the caller
        // releases pSource.
        json_object_object_add(pTarget, key, json_object_get(value));
    }
}

json_object *VEXAServiceCfgRootObjectGetMerged(const char *szService)
{
    if (szService == nullptr) {
        VEXA_ARG_FAILED("((void *)0) != szServ");
        return nullptr;
    }
    json_object *base = VEXAServiceCfgRootObjectGet(szService, VEXA_SERVICECFG_LAYER_BASE);
    if (base == nullptr) {
        return nullptr;
    }
    // The order sets precedence: override is merged over base, then runtime over both. For
    // example, base "auto_start": "no" and override "auto_start": "yes" merge to "yes".
    const int laterLayers[] = {VEXA_SERVICECFG_LAYER_OVERRIDE, VEXA_SERVICECFG_LAYER_RUNTIME};
    for (int layer : laterLayers) {
        json_object *over = VEXAServiceCfgRootObjectGet(szService, layer);
        // A later layer that could not be read is skipped instead of failing the whole merge.
        if (over != nullptr) {
            VEXAServiceCfgRootObjectMerge(over, base);
            json_object_put(over);
        }
    }
    return base;
}
