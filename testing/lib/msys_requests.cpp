// The eight-partition driver's requests rewritten for the emulated flash (msys_requests.h).
#include "vxtesting/msys_requests.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace vxt {

namespace {

constexpr int kPartitions = 8;
// _IOW and _IOR fold the argument's size into the request number: 4, 32 and 64 bytes here.
constexpr unsigned long kFormatSized = _IOW('M', 0x18, uint32_t);
constexpr unsigned long kPartitionSized = _IOW('M', 0x19, uint32_t[kPartitions]);
constexpr unsigned long kGetTableSized = _IOR('M', 0x1a, uint32_t[2 * kPartitions]);

int RawIoctl(int fd, unsigned long request, void *arg)
{
    return static_cast<int>(syscall(SYS_ioctl, fd, request, arg));
}

}  // namespace

// Maps each of the three driver requests onto the variant whose encoded size matches its argument;
// any other request passes through unchanged. Every call goes straight to the ioctl system call.
int MSysIoctl(int fd, unsigned long request, void *arg)
{
    switch (request) {
    case kMSysFormatRequest: {
        // The argument is the unit count itself.
        uint32_t units = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
        return RawIoctl(fd, kFormatSized, &units);
    }
    case kMSysPartitionRequest:
        return RawIoctl(fd, kPartitionSized, arg);
    case kMSysGetTableRequest:
        return RawIoctl(fd, kGetTableSized, arg);
    default:
        return RawIoctl(fd, request, arg);
    }
}

}  // namespace vxt
