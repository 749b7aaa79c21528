/*
 * Plans the partition update: each row in use gets its partition's place and size from its record,
 * and the length of what will be written into it, from the patch image when there is one, else
 * from the data already there. Its balance is the partition's units minus the units that data
 * needs; UPDTMSysDoPatch re-partitions when any balance is negative and writes only rows whose
 * fneedupdate is set. The call fails when all the data together needs more units than the flash
 * has.
 */
#include "msys_patch.h"

#include <algorithm>
#include <sys/stat.h>
#include <syslog.h>

#include "internal_msys.h"
#include "vlibc/log.h"

int UPDTMSysInitPatchInfo(const FIS_DIR_ENTRY *fis, int count)
{
    if (fis == nullptr || count <= 0 || UPDTMSysRowsUnusable(count)) {
        ERROR_OP_LINE("parameter error ");
        return -1;
    }
    gEraseBlockSize = UPDT_MSYS_UNIT_SIZE;
    syslog(LOG_ERR, "Available flash units = %d blocks, eraseblock = %d bytes", static_cast<int>(UPDT_MSYS_UNITS),
           static_cast<int>(UPDT_MSYS_UNIT_SIZE));
    if (gMtdPatchCount <= 0) {
        return 0;
    }

    // 64-bit total: an image of gigabytes must be refused, not wrap into a small count.
    uint64_t total = 0;
    for (int i = 0; i < gMtdPatchCount; ++i) {
        UPDT_PATCH_INFO &row = grgMtdPatchInfo[i];
        const FIS_DIR_ENTRY &record = fis[i];
        char szImage[256];
        struct stat st {};
        uint64_t blocks = 0;
        if (!UPDTMSysImagePath(szImage, sizeof szImage, row.file) || stat(szImage, &st) != 0) {
            ERROR_OP_LINE("file [%s] not included in the patch package ", row.file != nullptr ? row.file : "(null)");
            row.datalen = record.data_length;
            blocks = UPDTMSysUnitsOf(row.datalen);
            // Without an image the row is skipped, but its present data still counts toward the
            // total, since it must stay on the flash.
            row.fneedupdate = 0;
        } else {
            row.datalen = static_cast<uint32_t>(st.st_size);
            blocks = UPDTMSysUnitsOf(static_cast<uint64_t>(st.st_size));
            row.fneedupdate = 1;
        }
        row.start = record.flash_base;
        row.size = record.size;
        // Example: a partition of 8 units whose image needs 10 gets balance -2; clamping blocks
        // keeps the difference within int32.
        row.balance = static_cast<int32_t>(static_cast<int64_t>(row.size / UPDT_MSYS_UNIT_SIZE) -
                                           static_cast<int64_t>(std::min<uint64_t>(blocks, INT32_MAX)));
        row.nadjust = 0;
        syslog(LOG_ERR,
               "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] "
               "balance[%d] fneedupdate[%d]",
               row.part != nullptr ? row.part : "(null)", row.file != nullptr ? row.file : "(null)", row.start,
               row.size, static_cast<unsigned long>(row.datalen), static_cast<int>(std::min<uint64_t>(blocks, INT32_MAX)),
               row.balance, row.fneedupdate);
        total += blocks;
    }
    if (total > UPDT_MSYS_UNITS) {
        ERROR_OP_LINE("the binary size exceeds flash size limit(total = %d blocks)",
                      static_cast<int>(std::min<uint64_t>(total, INT32_MAX)));
        return -1;
    }
    return 0;
}
