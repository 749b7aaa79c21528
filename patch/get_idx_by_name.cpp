/*
 * Returns the index of the FIS record named szName, ignoring case; null input or no match is
 * logged and gives -1.
 */
#include "mtd_patch.h"

#include <cstring>
#include <strings.h>

#include "internal_mtd.h"
#include "vlibc/log.h"

int GetIdxByName(const char *szName, const FIS_DIR_ENTRY *fis, int count)
{
    if (szName == nullptr || fis == nullptr) {
        ERROR_OP_LINE("parameter error");
        return -1;
    }
    const size_t length = strlen(szName);
    for (int i = 0; i < count; ++i) {
        const std::string_view name = UPDTMtdRecordName(fis[i]);
        // Lengths must match first, so "zImage" does not match a record named "zImage2".
        if (name.size() == length && strncasecmp(name.data(), szName, length) == 0) {
            return i;
        }
    }
    ERROR_OP_LINE("unknown partition name [%s]", szName);
    return -1;
}
