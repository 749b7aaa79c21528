#include "internal_mtd.h"
#include "vexa/mtd.h"
#include "vlibc/log.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace {

constexpr int kRecordSize = static_cast<int>(sizeof(FIS_DIR_ENTRY));

struct ReadResult {
    ssize_t count;
    int error;   // errno of a failed read, 0 otherwise
};

// One read, tried at most three times while interrupted. The errno is taken
// right after the call, so the log line names the real cause.
ReadResult ReadRecord(int fd, unsigned char *record)
{
    ReadResult r{-1, EINTR};
    for (int attempt = 0; attempt < 3 && r.error == EINTR; ++attempt) {
        r.count = read(fd, record, kRecordSize);
        r.error = r.count < 0 ? errno : 0;
    }
    return r;
}

}  // namespace

int VEXAMTDGetPartitionInfo(const char *szDevice, void *pBuffer, int bufferSize, int *pByteCount)
{
    const bool sizeQuery = pBuffer == nullptr && bufferSize == 0;
    const bool fill = pBuffer != nullptr && bufferSize > 0;
    if (szDevice == nullptr || pByteCount == nullptr || !(sizeQuery || fill)) {
        ERROR_OP_LINE("parameter error");
        return -1;
    }

    vexa_internal::MtdDevice device(szDevice, O_RDONLY);
    if (!device.Ok()) {
        ERROR_OP_LINE("fail to open mtd device, errno = %d", device.OpenErrno());
        return -1;
    }

    auto *out = static_cast<unsigned char *>(pBuffer);
    int count = 0;
    for (;;) {
        unsigned char record[kRecordSize] = {};
        ReadResult r = ReadRecord(device.Fd(), record);
        if (r.count != kRecordSize) {
            ERROR_OP_LINE("failed to read from %s(errno = %d)", szDevice, r.error);
            return -1;
        }
        if (record[0] == 0xFF) {
            *pByteCount = count * kRecordSize;
            return count;
        }
        // The byte count is an int: a directory that would overflow it cannot be described.
        if (count >= INT_MAX / kRecordSize) {
            ERROR_OP_LINE("not enough memory");
            return -1;
        }
        ++count;
        if (fill) {
            if (bufferSize < count * kRecordSize) {
                ERROR_OP_LINE("not enough memory");
                return -1;
            }
            std::memcpy(out + (count - 1) * kRecordSize, record, kRecordSize);
        }
    }
}
