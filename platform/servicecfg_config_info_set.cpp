// Rewrites one string array of a service's configuration in the layer that the key table names.
#include <json-c/json.h>
#include <syslog.h>

#include "internal_servicecfg.h"
#include "vexa/service.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/list.h"

namespace {

// A layer file that exists but cannot be parsed reads as empty; writing that back would wipe
// whatever the file holds. True when the file is missing or parses.
bool LayerFileReadable(const char *szService, int layer)
{
    char szPath[kServiceCfgPathSize];
    if (VEXAServiceCfgConfigPathGet(layer, szService, szPath, sizeof szPath) != 0 ||
        !ServiceCfgPathFits(szPath, sizeof szPath)) {
        return true;  // no usable path: the layer reader refuses it and says why
    }
    if (VLIBCFileIsRegular(szPath) != 1) {
        return true;
    }
    json_object *parsed = json_object_from_file(szPath);
    if (parsed == nullptr) {
        syslog(LOG_ERR, "%s:%d [%s] is not a json format file, left as it is", __FILE_NAME__, __LINE__, szPath);
        VLIBC_ERROR_SET(VLIBC_ERR_JSON_CONTENT);
        return false;
    }
    json_object_put(parsed);
    return true;
}

}  // namespace

int VEXAServiceCfgConfigInfoSet(const char *szService, unsigned bit, const VLIBC_STR_LIST *pList)
{
    if (szService == nullptr) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const VEXA_SERVICECFG_KEY *row = VEXAServiceCfgKeyTableGet();
    while (row->szKey != nullptr && row->bit != bit) {
        ++row;
    }
    if (row->szKey == nullptr) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!LayerFileReadable(szService, row->layer)) {
        return -1;
    }
    json_object *layerObj = VEXAServiceCfgRootObjectGet(szService, row->layer);
    if (layerObj == nullptr) {
        syslog(LOG_ERR, "%s:%d Failed to get json object for set service config info", __FILE_NAME__, __LINE__);
        return -1;
    }
    if (!json_object_is_type(layerObj, json_type_object)) {
        VLIBC_ERROR_SET(VLIBC_ERR_JSON_CONTENT);
        json_object_put(layerObj);
        return -1;
    }
    int result = -1;
    json_object *container = layerObj;
    if (row->szParent != nullptr &&
        (!json_object_object_get_ex(layerObj, row->szParent, &container) ||
         !json_object_is_type(container, json_type_object))) {
        json_object_object_del(layerObj, row->szParent);
        container = json_object_new_object();
        if (container == nullptr) {
            VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
            json_object_put(layerObj);
            return -1;
        }
        if (json_object_object_add(layerObj, row->szParent, container) != 0) {
            VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
            json_object_put(container);
            json_object_put(layerObj);
            return -1;
        }
    }
    json_object_object_del(container, row->szKey);
    if (pList != nullptr && pList->count > 0) {
        json_object *array = json_object_new_array();
        bool built = array != nullptr;
        for (int i = 0; built && i < pList->count; ++i) {
            json_object *text = json_object_new_string(VLIBCListGet(pList, i));
            built = text != nullptr && json_object_array_add(array, text) == 0;
            if (!built && text != nullptr) {
                json_object_put(text);
            }
        }
        // A list left out or written short would lose entries: leave the file as it is.
        if (!built || json_object_object_add(container, row->szKey, array) != 0) {
            VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
            json_object_put(array);
            json_object_put(layerObj);
            return -1;
        }
    }
    if (VEXAServiceCfgRootObjectSet(szService, layerObj, row->layer) == 0) {
        result = 0;
    }
    json_object_put(layerObj);
    return result;
}
