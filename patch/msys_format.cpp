#include "msys_patch.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>

#include "internal_mtd.h"
#include "vlibc/log.h"

int UPDTMSysFormat(const uint32_t *units, int count)
{
    if (units == nullptr || count != UPDT_MSYS_PARTITIONS) {
        ERROR_OP_LINE("parameter error");
        return -1;
    }
    // The format erases the whole device: partitions that cannot follow it must be refused
    // before it, or the device is left without any.
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        total += units[i];
    }
    if (total > UPDT_MSYS_UNITS) {
        ERROR_OP_LINE("partitions need %llu units, the flash has %u", static_cast<unsigned long long>(total),
                      UPDT_MSYS_UNITS);
        return -1;
    }

    UPDTMtdFd fd(open(UPDT_MSYS_CONTROL_DEVICE, O_RDWR | O_CLOEXEC, 0777));
    if (fd.get() < 0) {
        ERROR_OP_LINE("failed to open /dev/mtd0, errno = %d", errno);
        return -1;
    }
    // The unit count is the request's argument itself, not a pointer to it.
    if (ioctl(fd.get(), UPDT_MSYS_FORMAT, static_cast<unsigned long>(UPDT_MSYS_UNITS)) != 0) {
        ERROR_OP_LINE("failed to format, errno = %d", errno);
        return -1;
    }
    uint32_t table[UPDT_MSYS_PARTITIONS];
    std::copy(units, units + UPDT_MSYS_PARTITIONS, table);
    if (ioctl(fd.get(), UPDT_MSYS_PARTITION, table) != 0) {
        ERROR_OP_LINE("failed to partition, errno = %d", errno);
        return -1;
    }
    return 0;
}
