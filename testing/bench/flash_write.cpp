// Writes one image into one partition through the updater's own flash write (placement, unlock,
// erase, write, compare, FIS entry), for scripts/bench.sh; run inside the appliance sandbox with
// the emulated flash bound over /dev/mtd0..5:
//   flash-write PARTITION IMAGE
// The image's directory stands for the patch directory. Exit status 0 when the write succeeded.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mtd_patch.h"
#include "updt.h"
#include "vexa/mtd.h"

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: flash-write PARTITION IMAGE\n");
        return 2;
    }
    const std::string image = argv[2];
    const size_t slash = image.rfind('/');
    if (slash == std::string::npos || slash == 0) {
        std::fprintf(stderr, "flash-write: IMAGE must be an absolute path below /\n");
        return 2;
    }
    const std::string dir = image.substr(0, slash);
    const std::string file = image.substr(slash + 1);
    struct stat st {};
    if (stat(image.c_str(), &st) != 0 || dir.size() >= sizeof gszPatchDir) {
        std::perror("flash-write: image");
        return 1;
    }
    std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", dir.c_str());
    std::snprintf(gszDevMtdPartition, sizeof gszDevMtdPartition, "%s", "/dev/mtd5");
    for (int i = 0; i < UPDT_MTD_DEVICE_PAIRS; ++i) {
        grgMtdDevice[i][0] = grgMtdDeviceDefault[i][0];
        grgMtdDevice[i][1] = grgMtdDeviceDefault[i][1];
    }

    // Room for a directory of 256 KB, more than the appliance's block of 64 KB can hold: the
    // directory is read once, as the updater reads it once per run.
    std::vector<FIS_DIR_ENTRY> fis(1024);
    int bytes = 0;
    const int count = VEXAMTDGetPartitionInfo(gszDevMtdPartition, fis.data(),
                                              static_cast<int>(fis.size() * sizeof(FIS_DIR_ENTRY)), &bytes);
    const int idx = count > 0 ? GetIdxByName(argv[1], fis.data(), count) : -1;
    if (idx < 0) {
        std::fprintf(stderr, "flash-write: no partition %s in the FIS directory\n", argv[1]);
        return 1;
    }
    const FIS_DIR_ENTRY &record = fis[static_cast<size_t>(idx)];
    UPDT_PATCH_INFO row{};
    row.part = argv[1];
    row.file = file.c_str();
    row.start = record.flash_base;
    row.size = record.size;
    row.datalen = static_cast<uint32_t>(st.st_size);
    row.fneedupdate = 1;
    row.frequired = 1;
    grgMtdPatchInfo[0] = row;
    gMtdPatchCount = 1;
    return UPDTDoPatch(fis.data(), count) == 0 ? 0 : 1;
}
