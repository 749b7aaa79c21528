#pragma once
// Shared by the checksum-list units: the word reader of list lines, the sample
// with 64-bit positions, and the comparison with a checksum output file.
#include <cstddef>
#include <cstdint>

// Word limits of a list line (characters).
inline constexpr size_t CKSUM_WORD_MAX = 15;
inline constexpr size_t CKSUM_PATH_MAX = 255;

// Reads the next word of a line at *ppLine: blanks and tabs are skipped, then at
// most max characters are copied into szWord (max + 1 bytes) up to a blank, a tab,
// a line feed or the end of the text. A longer word is cut and its rest becomes
// the next word. False when the line ends before a word.
bool VLIBCCksumWordNext(const char **ppLine, char *szWord, size_t max);

// A decimal word as strtol reads it, limited to the 32-bit range.
int32_t VLIBCCksumWordToInt32(const char *szWord);

// A decimal word at its full value (a file of 2 GiB or more has a size and a
// sample position beyond the 32-bit range).
int64_t VLIBCCksumWordToInt64(const char *szWord);

struct VLIBC_CKSUM_SAMPLE {
    int64_t offset;
    int64_t sum;
    int64_t size;
};

// The sample of a file. fStored false: a new random offset; true: position is a
// stored position (offset + size), one below the size giving 0x3200. A file
// larger than maxSize has none (0x2700).
int VLIBCCksumSampleTake(const char *szPath, bool fStored, int64_t position, int64_t maxSize,
                         VLIBC_CKSUM_SAMPLE *pSample);

// VLIBCCksumOutputCompare against the output file szOutput.
int VLIBCCksumOutputCompareFile(const char *szOutput, const char *szCrc, const char *szSize);
