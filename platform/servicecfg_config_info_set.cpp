// Rewrites one string array of a service's configuration in the layer that the key table names.
#include <json-c/json.h>
#include <sys/stat.h>

#include "internal_servicecfg.h"
#include "vexa/service.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/list.h"
#include "vlibc/log.h"

namespace {

// A layer file that exists and holds something, but nothing the reader can take: the reader sees an
// empty object, and the write-back replaces the file. True for such a file, so that the caller can
// say so before its content goes.
bool LayerFileUnparsable(const char *szService, int layer, char *szPath, int size)
{
    if (VEXAServiceCfgConfigPathGet(layer, szService, szPath, size) != 0 ||
        !ServiceCfgPathFits(szPath, size) || VLIBCFileIsRegular(szPath) != 1) {
        return false;
    }
    struct stat st {};
    if (stat(szPath, &st) != 0 || st.st_size == 0) {
        return false;
    }
    json_object *parsed = json_object_from_file(szPath);
    if (parsed == nullptr) {
        return true;
    }
    json_object_put(parsed);
    return false;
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
    char szPath[kServiceCfgPathSize];
    const bool unparsable = LayerFileUnparsable(szService, row->layer, szPath, sizeof szPath);
    json_object *layerObj = VEXAServiceCfgRootObjectGet(szService, row->layer);
    if (layerObj == nullptr) {
        ERROR_AT("Failed to get json object for set service config info");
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
    if (unparsable) {
        ERROR_AT("[%s] is not a json format file, replaced", szPath);
    }
    if (VEXAServiceCfgRootObjectSet(szService, layerObj, row->layer) == 0) {
        result = 0;
    }
    json_object_put(layerObj);
    return result;
}
