// Appends one string array of a service's merged configuration to a list.
#include <json-c/json.h>

#include "vexa/service.h"
#include "vlibc/error.h"
#include "vlibc/list.h"

// Returns 0 when the array was added or is absent, and -1 on a bad argument, an unknown bit, a
// failed read, a non-object root or parent, or a failed append. The count that
// VEXAServiceCfgListGetFromArray returns is not passed on.
int VEXAServiceCfgConfigInfoGet(const char *szService, unsigned bit, VLIBC_STR_LIST **ppList)
{
    if (ppList == nullptr || szService == nullptr || *ppList == nullptr) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const VEXA_SERVICECFG_KEY *row = VEXAServiceCfgKeyTableGet();
    // The table ends with a row whose szKey is null, so an unknown bit stops on that row and is
    // refused below.
    while (row->szKey != nullptr && row->bit != bit) {
        ++row;
    }
    if (row->szKey == nullptr) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    json_object *merged = VEXAServiceCfgRootObjectGetMerged(szService);
    if (merged == nullptr) {
        return -1;
    }
    int result = 0;
    json_object *container = merged;
    if (!json_object_is_type(merged, json_type_object)) {
        VLIBC_ERROR_SET(VLIBC_ERR_JSON_CONTENT);
        result = -1;
    } else if (row->szParent != nullptr && !json_object_object_get_ex(merged, row->szParent, &container)) {
        // A configuration without the parent object still returns 0 and leaves the list as it was.
        container = nullptr;  // no parent: nothing to add
    }
    if (result == 0 && container != nullptr) {
        if (!json_object_is_type(container, json_type_object)) {
            VLIBC_ERROR_SET(VLIBC_ERR_JSON_CONTENT);
            result = -1;
        } else if (VEXAServiceCfgListGetFromArray(container, row->szKey, ppList) < 0) {
            result = -1;
        }
    }
    // The merged object is a fresh reference from VEXAServiceCfgRootObjectGetMerged and is
    // released on every path after it is obtained.
    json_object_put(merged);
    return result;
}
