#pragma once
// Checksum lists "checksum.vexa": one entry line per file of a directory
// (crc, size, relative path, sample position, sample byte sum), optionally
// ended by a trailer "#Vexacksum" with the totals of sizes, positions and sums.
// These operations return a code of the table in vlibc/error.h (0 on success)
// and record nothing in the last-error triple.

// One entry line: the five words, each NUL-terminated.
typedef struct VLIBC_CKSUM_ENTRY {
  char szCrc[16];       // first word of "/usr/bin/cksum -o 3", "0" for devices, FIFOs, links
  char szSize[16];      // the file's size as the checksum program prints it
  char szPath[256];     // path relative to the list's directory
  char szPosition[16];  // sample offset plus size
  char szSum[16];       // byte sum of the sample
} VLIBC_CKSUM_ENTRY;

// Sample of one file (not following a symbolic link). *pOffset in: below 0 asks
// for a new random offset, otherwise a stored position (offset + size); out: the
// offset used. A file of 2 GiB or more has no sample the list can hold (0x2700).
int VLIBCCksumSampleGet(const char *szPath, int *pOffset, int *pSum, int *pSize);

// Verifies a directory against its own "checksum.vexa" (lenient: no trailer needed).
// Sizes and sample positions are taken at their full value, so the line the
// updater writes for a root archive of 1 GiB or more verifies; the trailer's
// totals are sums of 32-bit values.
int VLIBCCksumListVerify(const char *szDirectory);

// As VLIBCCksumListVerify; with strict non-zero the list must end with a trailer.
int VLIBCCksumListCheck(const char *szDirectory, int strict);

// Compares crc and size with the first two words of the first line of the fixed
// output file VLIBC_TMP_CKSUM_OUTPUT_FILE (vlibc/tmp_names.h), which the caller wrote:
// 0, 0x3800 (differ or no such line) or 0x0900 (cannot open, or another user's file).
int VLIBCCksumOutputCompare(const char *szCrc, const char *szSize);
