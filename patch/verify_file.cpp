// The helpers below log under the name of the operation they serve.
#define UNIT_LOG_OP "UPDTVerifyFile"

#include "mtd_patch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "internal_mtd.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

namespace {

// True only for a descriptor above 0; otherwise logs the path with the errno left by the open.
bool Opened(const UPDTMtdFd &fd, const char *szPath)
{
    if (fd.get() > 0) {
        return true;
    }
    // errno is copied first because the logging call may overwrite it.
    const int err = errno;
    ERROR_AT_OP("open [%s] error: (%d) %s.", szPath, err, strerror(err));
    return false;
}

}  // namespace

// Reads the image in chunks of up to bufferSize bytes and asks the device for exactly as many
// bytes as each chunk holds, so the flash is compared only over the image's length. For example, a
// 10000-byte image with bufferSize 4096 is read as 4096, 4096 and 1808 bytes if each read returns
// in full. It returns -1 on bad arguments, a failed open or allocation, a read error, a short
// device read or a mismatch.
int UPDTVerifyFile(const char *szSource, const char *szDevice, int64_t expected, size_t bufferSize)
{
    if (szSource == nullptr || szDevice == nullptr || expected == 0 || bufferSize == 0) {
        return -1;
    }
    // The image comes from the patch: anything but a regular file is refused without blocking.
    UPDTMtdFd source(VLIBCFileOpenRegular(szSource, VLIBC_OPEN_TRUSTED));
    if (!Opened(source, szSource)) {
        return -1;
    }
    UPDTMtdFd device(open(szDevice, O_RDONLY | O_CLOEXEC));
    if (!Opened(device, szDevice)) {
        return -1;
    }
    // With nothrow new, a failed allocation yields null, which the check below catches.
    std::unique_ptr<char[]> image(new (std::nothrow) char[bufferSize]);
    std::unique_ptr<char[]> flash(new (std::nothrow) char[bufferSize]);
    if (!image || !flash) {
        const int err = ENOMEM;
        ERROR_AT_OP("malloc [%zd] fail: (%d) %s.", static_cast<ssize_t>(bufferSize), err, strerror(err));
        return -1;
    }
    long long total = 0;
    for (;;) {
        // Cleared so that the errno logged on failure comes from this read.
        errno = 0;
        const ssize_t n = read(source.get(), image.get(), bufferSize);
        if (n < 0 || errno != 0) {
            const int err = errno;
            ERROR_AT_OP("read file [%s] error: (%d) %s.", szSource, err, strerror(err));
            return -1;
        }
        if (n == 0) {
            break;
        }
        errno = 0;
        // A device read shorter than n bytes fails; when it sets no errno, EIO is logged.
        if (UPDTMtdReadUpTo(device.get(), flash.get(), static_cast<size_t>(n)) != n) {
            const int err = errno != 0 ? errno : EIO;
            ERROR_AT_OP("read file [%s] error: (%d) %s.", szDevice, err, strerror(err));
            return -1;
        }
        if (std::memcmp(image.get(), flash.get(), static_cast<size_t>(n)) != 0) {
            // total is the offset where the mismatching chunk starts, not the offset of the
            // differing byte.
            ERROR_AT_OP("compare file [%s] vs [%s] error at offset 0x%lld", szSource, szDevice, total);
            return -1;
        }
        total += n;
        // Progress advances only by bytes already matched, after each chunk.
        gProgressDone += static_cast<uint64_t>(n);
        UPDTMtdProgressReport();
    }
    if (total != expected) {
        const int err = errno;
        ERROR_AT_OP("read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", szSource, total,
                    static_cast<long long>(expected), err, strerror(err));
    }
    return 0;
}
