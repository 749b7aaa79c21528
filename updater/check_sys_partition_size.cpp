// Whether the system partition can hold the extracted root archive with room to spare.
#include "vlibc/scoped.h"
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "analyze.h"
#include "vexa/disk.h"
#include "vlibc/conf.h"
#include "vlibc/log.h"

namespace {

constexpr int64_t kSpareKB = 10239;  // extractsize + 10239 < capacity: at least 10240 KB to spare
constexpr uint64_t kResizedCapacityKB = 361431;
constexpr const char *kRaidDevice = "/dev/md0";

using Fd = vlibc::UniqueFd;

// Capacity in KB of the RAID system device; false when it cannot be learnt.
bool RaidCapacityKB(uint64_t &capacityKB)
{
    Fd fd(open(kRaidDevice, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        ERROR_AT("Failed to open [%s]", kRaidDevice);
        return false;
    }
    uint64_t bytes = 0;
    if (ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
        ERROR_AT("Failed to ioctl get size [BLKGETSIZE64]");
        return false;
    }
    // Kept whole: cutting it to 32 bits would make a partition of 4 TiB or more look tiny.
    capacityKB = bytes >> 10;
    return true;
}

// Capacity in KB of partition 1 of the system disk; false when it cannot be learnt.
bool DiskCapacityKB(uint64_t &capacityKB)
{
    uint64_t start = 0;
    uint32_t id = 0;
    const int64_t sectors = RCPartitionConfigs(1, "/dev/sda", &start, &id);
    if (sectors < 0) {
        ERROR_AT("RCPartitionConfigs(/dev/sda1) failed");
        return false;
    }
    // A partition that will be grown is measured at the size it will have.
    if (UPDTIsSysPartitionResizable(static_cast<uint64_t>(sectors)) == 1) {
        capacityKB = kResizedCapacityKB;
    } else {
        capacityKB = static_cast<uint64_t>(sectors) / 2;
    }
    return true;
}

}  // namespace

int UPDTCheckSysPartitionSize(int64_t extractSizeKB)
{
    uint64_t capacityKB = 0;
    const bool known = VLIBCConfSupportRaid() ? RaidCapacityKB(capacityKB) : DiskCapacityKB(capacityKB);
    if (!known) {
        return 0;
    }
    // A size that is negative, or so large that the sum would overflow, never fits.
    int64_t needed = 0;
    const bool sane = extractSizeKB >= 0 && !__builtin_add_overflow(extractSizeKB, kSpareKB, &needed);
    if (sane && static_cast<uint64_t>(needed) < capacityKB) {
        return 1;
    }
    int64_t shown = 0;
    if (__builtin_add_overflow(extractSizeKB, kSpareKB + 1, &shown)) {
        shown = std::numeric_limits<int64_t>::max();
    }
    ERROR_AT("System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(capacityKB),
             static_cast<long long>(shown));
    return 0;
}
