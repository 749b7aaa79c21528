#include "vlibc/cksum.h"

#include "internal_cksum.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/scoped.h"
#include "vlibc/tmp_names.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kListName[] = "checksum.vexa";

// The checksum program's output for one entry goes into a private file that
// only this check can name; it is removed when the check ends.
class OutputFile {
public:
    ~OutputFile()
    {
        if (m_fd < 0)
            return;
        int saved = errno;
        close(m_fd);
        unlink(m_szPath);
        errno = saved;
    }

    // Opens the file on first use and empties it for every further entry.
    bool Reset()
    {
        if (m_fd < 0) {
            snprintf(m_szPath, sizeof m_szPath, "%s", VLIBC_TMP_CKSUM_OUTPUT_TEMPLATE);
            m_fd = mkostemp(m_szPath, O_CLOEXEC);
            return m_fd >= 0;
        }
        return ftruncate(m_fd, 0) == 0 && lseek(m_fd, 0, SEEK_SET) == 0;
    }

    bool Write(const char *pData, size_t length)
    {
        while (length > 0) {
            ssize_t n = write(m_fd, pData, length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            pData += n;
            length -= static_cast<size_t>(n);
        }
        return true;
    }

    const char *Path() const { return m_szPath; }

private:
    char m_szPath[32] = {};
    int m_fd = -1;
};

// Running sums of a list; the trailer holds them as wrapping 32-bit values.
struct Totals {
    uint32_t sizes = 0;
    uint32_t positions = 0;
    uint32_t sums = 0;
};

// Writes what the checksum program says about the file, or the fixed line of a
// file it is not run on.
int WriteOutput(OutputFile &output, const char *szPath, const struct stat &st)
{
    if (!output.Reset())
        return VLIBC_ERR_SYSCALL;

    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISLNK(st.st_mode)) {
        char szLine[64];
        int length = snprintf(szLine, sizeof szLine, "0 %lld\n", S_ISLNK(st.st_mode) ? static_cast<long long>(st.st_size) : 0LL);
        if (length < 0 || static_cast<size_t>(length) >= sizeof szLine || !output.Write(szLine, static_cast<size_t>(length)))
            return VLIBC_ERR_SYSCALL;
        return 0;
    }

    FILE *pPipe = VLIBCProcPopen("/usr/bin/cksum", "r", "-o", "3", szPath, nullptr);
    if (!pPipe)
        return VLIBC_ERR_SYSCALL;
    bool fCopied = true;
    char *pRaw = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&pRaw, &capacity, pPipe)) > 0) {
        if (!output.Write(pRaw, static_cast<size_t>(length))) {
            fCopied = false;
            break;
        }
    }
    vlibc::UniqueMalloc<char> line(pRaw);
    if (fCopied && ferror(pPipe))
        fCopied = false;
    int status = VLIBCProcPclose(pPipe);
    if (!fCopied)
        return VLIBC_ERR_WRITE;
    if (status != 0)
        return VLIBC_ERR_SYSCALL;
    return 0;
}

// An entry describes a file of the list's own directory: an absolute path, a ".." component or
// a directory on the way that leads elsewhere would let the list vouch for files it does not hold.
bool IsInsideDirectory(const char *szDirectory, const char *szEntry, const char *szPath)
{
    if (szEntry[0] == '/')
        return false;
    for (const char *p = szEntry; *p != '\0';) {
        const char *end = strchr(p, '/');
        const size_t length = end ? static_cast<size_t>(end - p) : strlen(p);
        if (length == 2 && p[0] == '.' && p[1] == '.')
            return false;
        if (!end)
            break;
        p = end + 1;
    }
    if (!strchr(szEntry, '/'))
        return true;
    // The directories on the way must resolve to the list's directory or below it. One that
    // does not exist leaves the file missing, which the check reports as such.
    vlibc::UniqueMalloc<char> copy(strdup(szPath));
    if (!copy)
        return false;
    char *slash = strrchr(copy.get(), '/');
    *slash = '\0';
    vlibc::UniqueMalloc<char> base(realpath(szDirectory, nullptr));
    vlibc::UniqueMalloc<char> parent(realpath(copy.get(), nullptr));
    if (!base || !parent)
        return !parent && errno == ENOENT;
    const size_t baseLength = strlen(base.get());
    if (strncmp(parent.get(), base.get(), baseLength) != 0)
        return false;
    const char next = parent.get()[baseLength];
    return next == '\0' || next == '/' || (baseLength == 1 && base.get()[0] == '/');
}

int CheckEntry(const char *szDirectory, const char *szLine, OutputFile &output, Totals &totals)
{
    VLIBC_CKSUM_ENTRY entry;
    const char *p = szLine;
    if (!VLIBCCksumWordNext(&p, entry.szCrc, CKSUM_WORD_MAX) || !VLIBCCksumWordNext(&p, entry.szSize, CKSUM_WORD_MAX) ||
        !VLIBCCksumWordNext(&p, entry.szPath, CKSUM_PATH_MAX) ||
        !VLIBCCksumWordNext(&p, entry.szPosition, CKSUM_WORD_MAX) || !VLIBCCksumWordNext(&p, entry.szSum, CKSUM_WORD_MAX))
        return VLIBC_ERR_CHECKSUM;

    // A path cut to fit would name another file: the line is malformed.
    char szPath[256];
    int length = snprintf(szPath, sizeof szPath, "%s/%s", szDirectory, entry.szPath);
    if (length < 0 || static_cast<size_t>(length) >= sizeof szPath)
        return VLIBC_ERR_CHECKSUM;
    if (!IsInsideDirectory(szDirectory, entry.szPath, szPath)) {
        ERROR_AT("entry [%s] of %s/%s names a file outside the list's directory", entry.szPath, szDirectory, kListName);
        return VLIBC_ERR_CHECKSUM;
    }

    struct stat st;
    if (lstat(szPath, &st) != 0)
        return VLIBC_ERR_STAT;

    int rc = WriteOutput(output, szPath, st);
    if (rc != 0)
        return rc;

    // The sample is taken where the writer took it: the updater writes the line of a root archive
    // with the position's full value, beyond 2^31 - 1 for an archive of 1 GiB or more, and the
    // size's, beyond it for one of 2 GiB or more. (A symbolic link's sum is its offset.)
    VLIBC_CKSUM_SAMPLE sample;
    rc = VLIBCCksumSampleTake(szPath, true, VLIBCCksumWordToInt64(entry.szPosition), INT64_MAX, &sample);
    if (rc != 0)
        return rc;
    if (VLIBCCksumWordToInt64(entry.szSum) != sample.sum || VLIBCCksumWordToInt64(entry.szSize) != sample.size)
        return VLIBC_ERR_CHECKSUM;

    rc = VLIBCCksumOutputCompareFile(output.Path(), entry.szCrc, entry.szSize);
    if (rc != 0)
        return rc;

    // The trailer's totals are those of the list's 32-bit words, as every list has had them:
    // positions beyond the range count as its largest value, sizes by their low 32 bits.
    totals.sizes += static_cast<uint32_t>(static_cast<uint64_t>(sample.size));
    totals.positions += static_cast<uint32_t>(VLIBCCksumWordToInt32(entry.szPosition));
    totals.sums += static_cast<uint32_t>(static_cast<uint64_t>(sample.sum));
    return 0;
}

// "#", optional blanks, "Vexacksum" and the three totals, in that order.
int CheckTrailer(const char *szAfterHash, const Totals &totals, int verified)
{
    const char *p = szAfterHash;
    char szWord[CKSUM_WORD_MAX + 1];
    if (!VLIBCCksumWordNext(&p, szWord, CKSUM_WORD_MAX) || strcmp(szWord, "Vexacksum") != 0)
        return VLIBC_ERR_CHECKSUM;
    const uint32_t expected[] = {totals.sizes, totals.positions, totals.sums};
    for (uint32_t total : expected) {
        if (!VLIBCCksumWordNext(&p, szWord, CKSUM_WORD_MAX))
            return VLIBC_ERR_CHECKSUM;
        if (VLIBCCksumWordToInt32(szWord) != static_cast<int32_t>(total))
            return VLIBC_ERR_CHECKSUM;
    }
    return verified > 0 ? 0 : VLIBC_ERR_CHECKSUM;
}

} // namespace

int VLIBCCksumListCheck(const char *szDirectory, int strict)
{
    if (!szDirectory)
        return VLIBC_ERR_NO_DIRECTORY_ARG;

    char szList[256];
    int length = snprintf(szList, sizeof szList, "%s/%s", szDirectory, kListName);
    if (length < 0 || static_cast<size_t>(length) >= sizeof szList)
        return VLIBC_ERR_OPEN;
    // The list comes from a patch or a caller's root: a FIFO there must not hold the run.
    vlibc::UniqueFile list(VLIBCFileOpenRegularStream(szList, 0));
    if (!list)
        return VLIBC_ERR_OPEN;

    OutputFile output;
    Totals totals;
    int verified = 0;
    char szLine[512];
    while (fgets(szLine, sizeof szLine, list.get())) {
        if (szLine[0] == '\n')
            return VLIBC_ERR_CHECKSUM;
        if (szLine[0] == '#')
            return CheckTrailer(szLine + 1, totals, verified);
        int rc = CheckEntry(szDirectory, szLine, output, totals);
        if (rc != 0)
            return rc;
        ++verified;
    }
    // A list that cannot be read to its end has not been verified.
    if (ferror(list.get()))
        return VLIBC_ERR_CHECKSUM;
    if (strict)
        return VLIBC_ERR_CHECKSUM;
    return verified > 0 ? 0 : VLIBC_ERR_CHECKSUM;
}
