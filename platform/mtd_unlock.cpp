/*
 * Passes the device name to VEXAMTDILock with 0 as its second argument.
 */
#include "vexa/mtd.h"

int VEXAMTDUnlock(const char *szDevice)
{
    return VEXAMTDILock(szDevice, 0);
}
