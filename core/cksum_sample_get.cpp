#include "vlibc/cksum.h"

#include "internal_cksum.h"
#include "vlibc/error.h"

int VLIBCCksumSampleGet(const char *szPath, int *pOffset, int *pSum, int *pSize)
{
    if (!szPath || !pOffset || !pSum || !pSize)
        return VLIBC_ERR_BAD_PARAMETER;

    VLIBC_CKSUM_SAMPLE sample;
    int rc = VLIBCCksumSampleTake(szPath, *pOffset >= 0, *pOffset, &sample);
    if (rc != 0)
        return rc;
    // Sizes stay below 2 GiB and the offset below the given position or the
    // size, so every value fits.
    *pOffset = static_cast<int>(sample.offset);
    *pSum = static_cast<int>(sample.sum);
    *pSize = static_cast<int>(sample.size);
    return 0;
}
