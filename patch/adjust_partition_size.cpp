#include "mtd_patch.h"

#include <cstdint>
#include <strings.h>

#include "vlibc/log.h"

namespace {

bool CanDonate(const UPDT_PATCH_INFO &row)
{
    return row.part != nullptr && !UPDTIsFixedPartition(row.part) && strcasecmp(row.part, "RedBoot.msys") != 0;
}

// The row with the most spare blocks other than the short one (the first of equals), or -1.
int Donor(const UPDT_PATCH_INFO *rows, int count, int shortRow)
{
    int donor = -1;
    for (int i = 0; i < count; ++i) {
        if (i != shortRow && CanDonate(rows[i]) && (donor < 0 || rows[i].balance > rows[donor].balance)) {
            donor = i;
        }
    }
    return donor;
}

}  // namespace

int ErrUPDTAdjustPartitionSize(UPDT_PATCH_INFO *rows, int count)
{
    if (rows == nullptr || count > UPDT_MTD_PATCH_ROWS) {
        ERROR_OP_LINE("parameter error");
        return -1;
    }
    // Borrowing: one erase block at a time from the row with the most to spare.
    for (int i = 0; i < count; ++i) {
        while (rows[i].balance < 0) {
            const int donor = Donor(rows, count, i);
            if (donor < 0 || rows[donor].balance <= 0) {
                ERROR_OP_LINE("negative balance");
                return -1;
            }
            --rows[donor].balance;
            --rows[donor].nadjust;
            ++rows[i].balance;
            ++rows[i].nadjust;
        }
    }

    // Placing: every movable row after a resized one shifts by the blocks gained before it.
    // The new places are checked against the 32-bit address space before any row changes.
    int64_t shift = 0;
    for (int pass = 0; pass < 2; ++pass) {
        shift = 0;
        for (int i = 0; i < UPDT_MTD_PATCH_ROWS && rows[i].part != nullptr; ++i) {
            UPDT_PATCH_INFO &row = rows[i];
            if (UPDTIsFixedPartition(row.part) || (shift == 0 && row.nadjust == 0)) {
                continue;
            }
            const int64_t start = row.start + shift * gEraseBlockSize;
            const int64_t size = row.size + static_cast<int64_t>(row.nadjust) * gEraseBlockSize;
            if (pass == 0) {
                if (start < 0 || size < 0 || start + size > UINT32_MAX) {
                    ERROR_OP_LINE("partition [%s] cannot be placed at 0x%llX with 0x%llX bytes", row.part,
                                  static_cast<long long>(start), static_cast<long long>(size));
                    return -1;
                }
            } else {
                row.fneedupdate = 1;
                row.start = static_cast<uint32_t>(start);
                row.size = static_cast<uint32_t>(size);
            }
            shift += row.nadjust;
        }
    }
    return 0;
}
