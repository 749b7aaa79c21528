/*
 * Reads list-line words and their numbers, takes a file's sample, and checks a checksum program's
 * output file against expected words. VLIBCCksumSampleTake turns a stored position back into an
 * offset by subtracting the current size, then clamps it the same way a fresh random offset is
 * clamped, so the writer and a later checker sum the same four bytes. VLIBCCksumOutputCompareFile
 * splits the output with VLIBCCksumWordNext, the reader the list units use.
 */
#include "internal_cksum.h"

#include "internal_trusted_path.h"
#include "vlibc/error.h"
#include "vlibc/log.h"
#include "vlibc/file.h"
#include "vlibc/scoped.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

} // namespace

// szWord must hold max + 1 bytes: a word of max characters or more stops with n == max, and the
// terminator goes to szWord[max].
bool VLIBCCksumWordNext(const char **ppLine, char *szWord, size_t max)
{
    const char *p = *ppLine;
    while (*p == ' ' || *p == '\t')
        ++p;
    // *ppLine is left on the terminator, so every later call also returns false.
    if (*p == '\0' || *p == '\n') {
        *ppLine = p;
        szWord[0] = '\0';
        return false;
    }
    size_t n = 0;
    while (n < max && *p != '\0' && *p != ' ' && *p != '\t' && *p != '\n')
        szWord[n++] = *p++;
    szWord[n] = '\0';
    *ppLine = p;
    return true;
}

int64_t VLIBCCksumWordToInt64(const char *szWord)
{
    return strtoll(szWord, nullptr, 10);
}

int32_t VLIBCCksumWordToInt32(const char *szWord)
{
    long long value = strtoll(szWord, nullptr, 10);
    // Example: "3000000000" is read at its full value by strtoll and returned as INT32_MAX.
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(value);
}

int VLIBCCksumSampleTake(const char *szPath, bool fStored, int64_t position, int64_t maxSize,
                         VLIBC_CKSUM_SAMPLE *pSample)
{
    struct stat st;
    if (lstat(szPath, &st) != 0)
        return VLIBC_ERR_STAT;

    // Fixed samples of files without content.
    if (S_ISBLK(st.st_mode)) {
        *pSample = {117, 2552, 0};
        return 0;
    }
    if (S_ISCHR(st.st_mode)) {
        *pSample = {130, 1814, 0};
        return 0;
    }
    if (S_ISFIFO(st.st_mode)) {
        *pSample = {51, 1824, 0};
        return 0;
    }
    if (st.st_size == 0) {
        *pSample = {0, 2767, 0};
        return 0;
    }
    if (st.st_size > maxSize)
        return VLIBC_ERR_STAT;
    const int64_t size = st.st_size;
    int64_t offset;
    if (!fStored) {
        offset = random() % size;
    } else {
        // A stored position is offset + size with offset >= 0, so a position below the current
        // size cannot belong to this file.
        if (position < size)
            return VLIBC_ERR_SAMPLE_POSITION;
        offset = position - size;
    }

    if (S_ISLNK(st.st_mode)) {
        *pSample = {offset, offset, size};
        return 0;
    }

    // Keep four bytes inside the file; a clamped offset stays put when clamped
    // again, so a stored position reproduces the writer's sample.
    if (offset >= size - 3) {
        // Example: size 10 and random offset 9 give 5, stored as 15; the checker gets 15 - 10 = 5,
        // which is below 7 and is not moved again.
        if (offset >= 4)
            offset -= 4;
        else
            offset = size > 3 ? size - 4 : 0;
    }

    // Opened without following a link and checked again: what lstat saw may have been
    // replaced by a FIFO meanwhile.
    int fd = VLIBCFileOpenRegular(szPath, O_NOFOLLOW);
    if (fd < 0)
        return VLIBC_ERR_OPEN;
    vlibc::UniqueFd closer(fd);
    if (lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1))
        return VLIBC_ERR_SEEK;

    unsigned char buf[4] = {0, 0, 0, 0};
    // A file of one to three bytes always ends up at offset 0 and is read whole; the unread bytes
    // of buf stay 0 in the sum.
    const size_t want = size < 4 ? static_cast<size_t>(size) : sizeof buf;
    size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, buf + got, want - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    // Fewer bytes than wanted, at end of file or on a read error, give no sample.
    if (got < want)
        return VLIBC_ERR_SHORT_READ;

    *pSample = {offset, static_cast<int64_t>(buf[0]) + buf[1] + buf[2] + buf[3], size};
    return 0;
}

int VLIBCCksumOutputCompareFile(const char *szOutput, const char *szCrc, const char *szSize)
{
    vlibc::UniqueFile file(VLIBCFileOpenRegularStream(szOutput, O_NOFOLLOW));
    if (!file)
        return VLIBC_ERR_OPEN;
    // The output is the caller's own: a file another user left at a fixed name in /tmp could
    // make any file pass.
    struct stat st {};
    if (fstat(fileno(file.get()), &st) != 0 || !VLIBCOwnerIsTrusted(st.st_uid)) {
        ERROR_AT("refused to read %s: it is not the caller's own (uid %u)", szOutput, static_cast<unsigned>(st.st_uid));
        return VLIBC_ERR_OPEN;
    }

    // Only the first line is read, at most 511 characters; its first two words are compared as
    // text with szCrc and szSize.
    char szLine[512];
    if (!fgets(szLine, sizeof szLine, file.get()))
        return VLIBC_ERR_CHECKSUM;

    const char *p = szLine;
    char szCrcOut[CKSUM_WORD_MAX + 1];
    char szSizeOut[CKSUM_WORD_MAX + 1];
    if (!VLIBCCksumWordNext(&p, szCrcOut, CKSUM_WORD_MAX) || !VLIBCCksumWordNext(&p, szSizeOut, CKSUM_WORD_MAX))
        return VLIBC_ERR_CHECKSUM;
    if (strcmp(szCrcOut, szCrc) != 0 || strcmp(szSizeOut, szSize) != 0)
        return VLIBC_ERR_CHECKSUM;
    return 0;
}
