#include "msys_patch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>

#include "internal_mtd.h"
#include "vlibc/log.h"

int UPDTMSysGetPartitionInfo(FIS_DIR_ENTRY *fis)
{
    if (fis == nullptr) {
        ERROR_OP_LINE("parameter error");
        return -1;
    }
    // A name is copied whole into the 16-byte field: a longer one would not end there.
    for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) {
        const char *part = grgMtdPatchInfo[i].part;
        if (part != nullptr && std::strlen(part) >= sizeof fis[i].name) {
            ERROR_OP_LINE("partition name [%s] of row %d is longer than %zu characters", part, i,
                          sizeof fis[i].name - 1);
            return -1;
        }
    }

    uint32_t table[2 * UPDT_MSYS_PARTITIONS] = {};
    static_assert(sizeof table == 64);
    {
        UPDTMtdFd fd(open(UPDT_MSYS_CONTROL_DEVICE, O_RDWR | O_CLOEXEC, 0777));
        if (fd.get() < 0) {
            ERROR_OP_LINE("fail to open /dev/mtd0, errno = %d", errno);
            return -1;
        }
        if (ioctl(fd.get(), UPDT_MSYS_GET_TABLE, table) != 0) {
            ERROR_OP_LINE("fail to get partition information, errno = %d", errno);
            return -1;
        }
    }

    // The partitions lie one after the other from address 0; a table whose sizes add up past
    // 32 bits has no valid addresses and is refused before any record changes.
    uint64_t base = 0;
    for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) {
        base += table[2 * i];
    }
    if (base > UINT32_MAX) {
        ERROR_OP_LINE("partition sizes add up to 0x%llX bytes, past the 32-bit address space",
                      static_cast<unsigned long long>(base));
        return -1;
    }

    base = 0;
    for (int i = 0; i < UPDT_MSYS_PARTITIONS; ++i) {
        FIS_DIR_ENTRY &record = fis[i];
        record.size = table[2 * i];
        record.data_length = table[2 * i + 1];
        // Rows not in use have no name to give; their records keep the caller's.
        if (grgMtdPatchInfo[i].part != nullptr) {
            std::memcpy(record.name, grgMtdPatchInfo[i].part, std::strlen(grgMtdPatchInfo[i].part) + 1);
        }
        record.flash_base = static_cast<uint32_t>(base);
        base += record.size;
    }
    return UPDT_MSYS_PARTITIONS;
}
