// The checksum line of the placed root archive: "checksum.vexa" beside it holds the one line.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "internal_post_action.h"
#include "vlibc/cksum.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/scoped.h"

namespace {

constexpr char kCksum[] = "/usr/bin/cksum";

// Sample of a file too large for the list operations' 32-bit sizes, taken the same way:
// a random offset, moved back so that four bytes follow it, and the sum of those bytes.
bool LargeSample(const char *szPath, int64_t size, int64_t &offset, int64_t &sum)
{
    offset = static_cast<int64_t>(random()) % size;
    if (offset + 3 >= size) {
        offset = offset >= 4 ? offset - 4 : (size > 3 ? size - 4 : 0);
    }
    const int fd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    unsigned char bytes[4] = {};
    const ssize_t n = pread(fd, bytes, sizeof bytes, offset);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof bytes)) {
        return false;
    }
    sum = bytes[0] + bytes[1] + bytes[2] + bytes[3];
    return true;
}

// The sample position (offset plus size) and byte sum of the archive.
bool Sample(const char *szPath, int64_t &position, int64_t &sum)
{
    struct stat64 st {};
    if (lstat64(szPath, &st) != 0) {
        return false;
    }
    if (st.st_size > INT_MAX) {
        int64_t offset = 0;
        if (!LargeSample(szPath, st.st_size, offset, sum)) {
            return false;
        }
        position = offset + st.st_size;
        return true;
    }
    int offset = -1;
    int byteSum = 0;
    int size = 0;
    if (VLIBCCksumSampleGet(szPath, &offset, &byteSum, &size) != 0) {
        return false;
    }
    position = static_cast<int64_t>(offset) + size;
    sum = byteSum;
    return true;
}

// The last line the checksum program prints for szName (in the working directory); false when
// it cannot be run, prints nothing or fails.
bool CksumLine(const char *szName, std::string &line)
{
    vlibc::UniquePipe pipe(
        VLIBCProcPopen(kCksum, "r", "-o", "3", szName, static_cast<const char *>(nullptr)));
    if (!pipe) {
        ERROR_AT("cksum popen failed!");
        return false;
    }
    vlibc::LineBuffer buffer;
    ssize_t length = 0;
    bool any = false;
    while ((length = buffer.Next(pipe.get())) > 0) {
        std::string_view text(buffer.p, static_cast<size_t>(length));
        if (text.back() == '\n') {
            text.remove_suffix(1);
        }
        line.assign(text);
        any = true;
    }
    const int status = VLIBCProcPclose(pipe.release());
    if (!any || VLIBCProcExitCode(status) != 0) {
        ERROR_AT("%s -o 3 %s failed, status=%d", kCksum, szName, status);
        return false;
    }
    return true;
}

// Replaces "checksum.vexa" of the working directory szDir with the one line, through a
// temporary file and a rename: a failed write leaves the former list whole.
bool ReplaceList(const char *szDir, const char *szLine)
{
    char szTemp[256];
    if (!UPDTFormat(szTemp, "%s.XXXXXX", UPDT_CKSUM_LIST)) {
        return false;
    }
    const int fd = mkstemp(szTemp);
    if (fd < 0) {
        char szList[256];
        UPDTFormat(szList, "%s/%s", szDir, UPDT_CKSUM_LIST);
        ERROR_AT("Failed to open file %s", szList);
        return false;
    }
    const size_t length = strlen(szLine);
    bool ok = true;
    int err = 0;
    if (fchmod(fd, 0644) != 0) {
        err = errno;
        ok = false;
    } else {
        ssize_t written = -1;
        do {
            written = write(fd, szLine, length);
        } while (written < 0 && errno == EINTR);
        if (written != static_cast<ssize_t>(length)) {
            err = written < 0 ? errno : ENOSPC;
            ERROR_AT("writing unequal bytes to file");
            ok = false;
        }
    }
    if (ok && fsync(fd) != 0) {
        err = errno;
        ok = false;
    }
    if (close(fd) != 0 && ok) {
        err = errno;
        ok = false;
    }
    if (ok && rename(szTemp, UPDT_CKSUM_LIST) != 0) {
        err = errno;
        ok = false;
    }
    if (!ok) {
        ERROR_AT("Failed to write %s, errno=%d (%s)", UPDT_CKSUM_LIST, err, strerror(err));
        unlink(szTemp);
    }
    return ok;
}

}  // namespace

// Writes the one checksum line of szFile into "checksum.vexa" beside it.
bool UPDTWriteArchiveChecksum(const char *szFile)
{
    vlibc::UniqueMalloc<char> saved(getcwd(nullptr, 0));
    if (!saved) {
        ERROR_AT("Failed to getcwd [%m]");
        return false;
    }
    vlibc::UniqueMalloc<char> dirCopy(strdup(szFile));
    vlibc::UniqueMalloc<char> baseCopy(strdup(szFile));
    if (!dirCopy || !baseCopy) {
        ERROR_AT("Failed to strdup [%m]");
        return false;
    }
    char szDir[256];
    char szBase[256];
    if (!UPDTFormat(szDir, "%s", dirname(dirCopy.get())) || !UPDTFormat(szBase, "%s", basename(baseCopy.get()))) {
        return false;
    }
    if (chdir(szDir) != 0) {
        ERROR_AT("Failed to chdir [%m]");
        return false;
    }

    bool ok = true;
    std::string cksumLine;
    int64_t position = 0;
    int64_t sum = 0;
    char szLine[256];
    // From here on the archive is named relative to its directory.
    if (VLIBCFileIsRegular(szBase) != 1) {
        ERROR_AT("%s not exists!", szFile);
        ok = false;
    } else if (!CksumLine(szBase, cksumLine)) {
        ok = false;
    } else if (!Sample(szBase, position, sum)) {
        ERROR_AT("Failed to calculate checksum of %s", szFile);
        ok = false;
    } else if (!UPDTFormat(szLine, "%s %lld %lld\n", cksumLine.c_str(), static_cast<long long>(position),
                       static_cast<long long>(sum))) {
        ERROR_AT("checksum line of %s is too long", szFile);
        ok = false;
    } else {
        ok = ReplaceList(szDir, szLine);
    }

    if (chdir(saved.get()) != 0) {
        ERROR_AT("Failed to chdir back to %s [%m]", saved.get());
        return false;
    }
    if (ok) {
        ERROR_AT("checksum of %s is written", szFile);
    }
    return ok;
}
