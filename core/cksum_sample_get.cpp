#include "vlibc/cksum.h"

#include "internal_cksum.h"
#include "vlibc/error.h"

#include <cstdint>

int VLIBCCksumSampleGet(const char *szPath, int *pOffset, int *pSum, int *pSize)
{
    if (!szPath || !pOffset || !pSum || !pSize)
        return VLIBC_ERR_BAD_PARAMETER;

    VLIBC_CKSUM_SAMPLE sample;
    // The results are 32-bit: a file of 2 GiB or more has no sample they could hold.
    int rc = VLIBCCksumSampleTake(szPath, *pOffset >= 0, *pOffset, INT32_MAX, &sample);
    if (rc != 0)
        return rc;
    // The offset stays below the given position or the size, so every value fits.
    *pOffset = static_cast<int>(sample.offset);
    *pSum = static_cast<int>(sample.sum);
    *pSize = static_cast<int>(sample.size);
    return 0;
}
