// One top-level string value of a service's merged configuration.
#include <json-c/json.h>

#include <cstdio>

#include "vexa/service.h"
#include "vlibc/error.h"

// Returns 1 with the value in szBuffer, 0 when the key is absent (buffer untouched), and -1 on a
// bad argument, a failed read or a non-string value.
int VEXAServiceCfgStringValueGet(const char *szService, const char *szKey, char *szBuffer, int size)
{
    if (szKey == nullptr || szService == nullptr || szBuffer == nullptr || size <= 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    json_object *merged = VEXAServiceCfgRootObjectGetMerged(szService);
    if (merged == nullptr) {
        return -1;
    }
    int result = 0;
    json_object *value = nullptr;
    if (json_object_object_get_ex(merged, szKey, &value)) {
        if (!json_object_is_type(value, json_type_string)) {
            VLIBC_ERROR_SET(VLIBC_ERR_JSON_CONTENT);
            result = -1;
        } else {
            // Bounded copy: a longer value is cut to the buffer.
            std::snprintf(szBuffer, static_cast<size_t>(size), "%s", json_object_get_string(value));
            // A cut value still counts as found. For example, "is_package": "yes" with size 2
            // gives "y" and returns 1.
            result = 1;
        }
    }
    json_object_put(merged);
    return result;
}
