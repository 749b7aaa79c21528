#pragma once
// Fixed locations of the service configuration, shared by its units.

inline constexpr char kServiceCfgBaseDir[] = "/usr/vexa/etc/vexaservice.d";
inline constexpr char kServiceCfgErrorDir[] = "/usr/vexa/etc/vexaservice.d/error";
// The readers' and writers' buffer for a layer's path, and the enumeration's for a base file.
inline constexpr int kServiceCfgPathSize = 4095;
inline constexpr int kServiceCfgEnumPathSize = 255;

#include <cstring>

// VEXAServiceCfgConfigPathGet cuts a path that does not fit; one that fills the whole buffer may
// have been cut and would name another file.
inline bool ServiceCfgPathFits(const char *szPath, int size)
{
    return std::strlen(szPath) + 1 < static_cast<size_t>(size);
}

#include "vlibc/list.h"

// A private string list freed on every return; pass &list to operations that may move it.
struct VexaListHolder {
    VLIBC_STR_LIST *list;
    explicit VexaListHolder(int size) : list(VLIBCListAlloc(size)) {}
    ~VexaListHolder() { VLIBCListFree(list); }
    VexaListHolder(const VexaListHolder &) = delete;
    VexaListHolder &operator=(const VexaListHolder &) = delete;
};
