// Cached answer: the system partition is a RAID device.
#include "vlibc/conf.h"

int gSupportRaidCached = 0;
int gSupportRaid = 0;

int VLIBCConfSupportRaid()
{
    if (gSupportRaidCached) {
        return gSupportRaid;
    }
    gSupportRaidCached = 1;
    gSupportRaid = VLIBCConfKeyIsYes("supportraid");
    return gSupportRaid;
}
