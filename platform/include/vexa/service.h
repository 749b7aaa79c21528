#pragma once
// Service configuration lists and queries.

#include "vlibc/list.h"

inline constexpr unsigned VEXA_SERVICECFG_CUSTOM = 0x80;  // the service's top-level "custom" list

int VEXAServiceEnum(VLIBC_STR_LIST **list);
int VEXAServiceIsPackage(const char *service);
int VEXAServiceCfgConfigInfoGet(const char *service, unsigned bit, VLIBC_STR_LIST **list);
int VEXAServiceCfgConfigInfoSet(const char *service, unsigned bit, const VLIBC_STR_LIST *list);
