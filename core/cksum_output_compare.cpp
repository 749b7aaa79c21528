#include "vlibc/cksum.h"

#include "internal_cksum.h"
#include "vlibc/error.h"

int VLIBCCksumOutputCompare(const char *szCrc, const char *szSize)
{
    if (!szCrc || !szSize)
        return VLIBC_ERR_CHECKSUM;
    return VLIBCCksumOutputCompareFile("/tmp/cksum.tmp", szCrc, szSize);
}
