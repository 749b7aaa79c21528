#include "boot_patch.h"
#include "internal_boot.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/scoped.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The space a file takes on its file system, as the 32-bit length of the row.
uint32_t AllocatedSize(const struct stat &st)
{
    return static_cast<uint32_t>(static_cast<uint64_t>(st.st_blocks) * 512U);
}

} // namespace

int VEXABootInitPatch(UPDT_PATCH_INFO *rows, int count)
{
    if (count > 0 && rows == nullptr)
        return -1;
    for (int i = 0; i < count; ++i) {
        UPDT_PATCH_INFO &row = rows[i];
        if (row.file == nullptr)
            return -1;
        struct stat st{};
        if (access(row.file, F_OK) != 0) {
            row.fneedupdate = 0;
            if (row.frequired == 1) {
                ERROR_AT("Lake of %s for upgrade", row.file);
                return -1;
            }
            // Optional image left out of the patch: note the size of the installed copy.
            char path[VEXA_BOOT_PATH_SIZE];
            if (!VEXABootFormat(path, sizeof path, "%s/%s", VEXA_BOOT_MOUNT, row.file)) {
                ERROR_AT("Failed to stat file %s/%s", VEXA_BOOT_MOUNT, row.file);
                return -1;
            }
            if (stat(path, &st) == 0) {
                row.datalen = AllocatedSize(st);
            } else if (errno == ENOENT) {
                row.datalen = 0;
            } else {
                ERROR_AT("Failed to stat file %s", path);
                return -1;
            }
            continue;
        }
        // Only a regular file is an image: copying a FIFO planted at its name would block the
        // run for ever with the boot partition mounted.
        const vlibc::UniqueFd image(VLIBCFileOpenRegular(row.file, VLIBC_OPEN_TRUSTED));
        if (image.get() < 0 || fstat(image.get(), &st) != 0) {
            ERROR_OP_LINE("failed to stat file %s", row.file);
            return -1;
        }
        row.fneedupdate = 1;
        row.datalen = AllocatedSize(st);
    }
    return 0;
}
