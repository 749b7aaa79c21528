#pragma once
// Per-service JSON configuration: the layer files of each service, their validation, the atomic
// writer, and the key lists and queries built on them. Objects handed out are new json-c
// references that the caller drops with json_object_put.
#include <cstdint>

#include "vlibc/list.h"

struct json_object;

// Layers of one service's configuration, later layers put over earlier ones key by key.
enum : int {
    VEXA_SERVICECFG_LAYER_BASE = 0,      // "/usr/vexa/etc/vexaservice.d/%s.cfg", must exist and validate
    VEXA_SERVICECFG_LAYER_OVERRIDE = 1,  // "/usr/vexa/etc/vexaservice.override/%s.cfg", optional
    VEXA_SERVICECFG_LAYER_RUNTIME = 2,   // "/run/vexaservice/service/%s.cfg", optional
};

// One rule of the base-file validation: the key, the top-level key holding it (null: top level),
// its json-c type code, and whether it may be missing (1) or not (0).
struct VEXA_SERVICECFG_RULE {
    const char *szKey;
    const char *szParent;
    int type;
    int optional;
};

// Bits of the key table: each names one string array of a service's configuration.
inline constexpr unsigned VEXA_SERVICECFG_VOLUME = 0x001;
inline constexpr unsigned VEXA_SERVICECFG_SHARE = 0x002;
inline constexpr unsigned VEXA_SERVICECFG_UPSTART = 0x004;
inline constexpr unsigned VEXA_SERVICECFG_SYSV = 0x008;
inline constexpr unsigned VEXA_SERVICECFG_REQUIRED_SERVICE = 0x010;
inline constexpr unsigned VEXA_SERVICECFG_CONFLICT_SERVICE = 0x020;
inline constexpr unsigned VEXA_SERVICECFG_FIREWALL_SECTION = 0x040;
inline constexpr unsigned VEXA_SERVICECFG_CUSTOM = 0x080;  // the service's top-level "custom" list
inline constexpr unsigned VEXA_SERVICECFG_REQUEST_SERVICE = 0x100;

// One row of the key table; the table ends with a row whose key is null.
struct VEXA_SERVICECFG_KEY {
    uint32_t bit;
    const char *szKey;
    const char *szParent;  // null: a top-level key
    int layer;             // the layer that VEXAServiceCfgConfigInfoSet rewrites
};

// Layer files.
int VEXAServiceCfgConfigPathGet(int layer, const char *szService, char *szPath, int cbPath);
json_object *VEXAServiceCfgRootObjectGet(const char *szService, int layer);
json_object *VEXAServiceCfgRootObjectGetMerged(const char *szService);
void VEXAServiceCfgRootObjectMerge(json_object *pSource, json_object *pTarget);
int VEXAServiceCfgRootObjectWrite(const char *szPath, json_object *pObj);
int VEXAServiceCfgRootObjectSet(const char *szService, json_object *pObj, int layer);
int VEXAServiceCfgValidate(const char *szPath);
int VEXAServiceCfgEnum(VLIBC_STR_LIST **ppList);

// Lists and queries.
const VEXA_SERVICECFG_KEY *VEXAServiceCfgKeyTableGet();
int VEXAServiceCfgConfigInfoGet(const char *szService, unsigned bit, VLIBC_STR_LIST **ppList);
int VEXAServiceCfgConfigInfoSet(const char *szService, unsigned bit, const VLIBC_STR_LIST *pList);
int VEXAServiceCfgListGetFromArray(json_object *pObj, const char *szKey, VLIBC_STR_LIST **ppList);
int VEXAServiceEnum(VLIBC_STR_LIST **ppList);
int VEXAServiceCfgStringValueGet(const char *szService, const char *szKey, char *szBuffer, int size);
int VEXAServiceIsPackage(const char *szService);
