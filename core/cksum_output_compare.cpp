/*
 * Compares the file at VLIBC_TMP_CKSUM_OUTPUT_FILE with the given CRC and size words; either null
 * fails.
 */
#include "vlibc/cksum.h"

#include "internal_cksum.h"
#include "vlibc/error.h"
#include "vlibc/tmp_names.h"

int VLIBCCksumOutputCompare(const char *szCrc, const char *szSize)
{
    if (!szCrc || !szSize)
        return VLIBC_ERR_CHECKSUM;
    return VLIBCCksumOutputCompareFile(VLIBC_TMP_CKSUM_OUTPUT_FILE, szCrc, szSize);
}
