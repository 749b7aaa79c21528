// Appends the strings of a JSON array to a string list, each text once.
#include <json-c/json.h>

#include "vexa/service.h"
#include "vlibc/error.h"
#include "vlibc/list.h"

int VEXAServiceCfgListGetFromArray(json_object *pObj, const char *szKey, VLIBC_STR_LIST **ppList)
{
    if (pObj == nullptr || szKey == nullptr || ppList == nullptr || *ppList == nullptr) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    json_object *array = nullptr;
    if (!json_object_object_get_ex(pObj, szKey, &array) || !json_object_is_type(array, json_type_array)) {
        return 0;
    }
    const size_t length = json_object_array_length(array);
    for (size_t i = 0; i < length; ++i) {
        json_object *element = json_object_array_get_idx(array, i);
        if (!json_object_is_type(element, json_type_string)) {
            continue;
        }
        const char *szText = json_object_get_string(element);
        // A list missing an entry would be written back short: a failed append fails the call.
        if (VLIBCListFind(*ppList, szText) < 0 && VLIBCListAppend(ppList, szText) < 0) {
            return -1;
        }
    }
    return (*ppList)->count;
}
