#include "internal_mtd.h"
#include "vexa/mtd.h"

#include <syslog.h>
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
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }

    vexa_internal::MtdDevice device(szDevice, O_RDONLY);
    if (!device.Ok()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", __func__, __LINE__, device.OpenErrno());
        return -1;
    }

    auto *out = static_cast<unsigned char *>(pBuffer);
    int count = 0;
    for (;;) {
        unsigned char record[kRecordSize] = {};
        ReadResult r = ReadRecord(device.Fd(), record);
        if (r.count != kRecordSize) {
            syslog(LOG_ERR, "%s(%d): failed to read from %s(errno = %d)", __func__, __LINE__, szDevice, r.error);
            return -1;
        }
        if (record[0] == 0xFF) {
            *pByteCount = count * kRecordSize;
            return count;
        }
        // The byte count is an int: a directory that would overflow it cannot be described.
        if (count >= INT_MAX / kRecordSize) {
            syslog(LOG_ERR, "%s(%d): not enough memory", __func__, __LINE__);
            return -1;
        }
        ++count;
        if (fill) {
            if (bufferSize < count * kRecordSize) {
                syslog(LOG_ERR, "%s(%d): not enough memory", __func__, __LINE__);
                return -1;
            }
            std::memcpy(out + (count - 1) * kRecordSize, record, kRecordSize);
        }
    }
}
