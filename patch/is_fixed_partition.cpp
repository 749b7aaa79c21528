#include "mtd_patch.h"

#include <strings.h>

int UPDTIsFixedPartition(const char *szName)
{
    // Their place is known to the boot loader and to other programs: they never move.
    static constexpr const char *kFixed[] = {"vendor", "RedBoot Config", "FIS Directory"};
    for (const char *fixed : kFixed) {
        if (strcasecmp(fixed, szName) == 0) {
            return 1;
        }
    }
    return 0;
}
