// Whether the system partition is laid out so that it can be resized: partition 3 starts
// far enough out and partition 1 has one of the two sizes that can grow.

#include <cstdint>

#include "analyze.h"
#include "vexa/disk.h"
#include "vlibc/log.h"

namespace {

constexpr uint64_t kLastFixedStartOfPartition3 = 1333331;
constexpr uint64_t kResizableSectors[] = {530082, 273042};

}  // namespace

int UPDTIsSysPartitionResizable(uint64_t sectors)
{
    uint64_t start = 0;
    uint32_t id = 0;
    if (RCPartitionConfigs(3, "/dev/sda", &start, &id) < 0) {
        ERROR_AT("RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    if (start <= kLastFixedStartOfPartition3) {
        ERROR_AT("System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
        return 0;
    }
    for (const uint64_t resizable : kResizableSectors) {
        if (sectors == resizable) {
            return 1;
        }
    }
    return 0;
}
