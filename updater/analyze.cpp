// The analysis of an upgrade run: may this patch be installed here, and is there room for it?
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "analyze.h"
#include "updt/state.h"
#include "updt/status.h"
#include "vexa/disk.h"
#include "vexa/fs.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/list.h"
#include "vlibc/log.h"
#include "vlibc/scoped.h"
#include "vlibc/tmp_names.h"

namespace {

constexpr int kErrMountRoot = 5;
constexpr int kErrSystemVersion = 6;
constexpr int kErrPatchVersion = 7;
constexpr int kErrModel = 12;
constexpr int kErrNoSpace = 16;
constexpr int kErrRefused = 20;  // a refusal that named no code of its own

constexpr int kLastBuildWithPackageSpace = 7277;
constexpr size_t kUniqueCompared = 128;

constexpr const char *kMessageFile = VLIBC_TMP_MESSAGE_FILE;
constexpr const char *kMessageKey = "extramsg";
constexpr const char *kMessageFormat = "%s=\"%s\"\n";
constexpr const char *kSystemTooSmall =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory "
    "default.";

void SetMessage(const char *szText)
{
    if (UPDTSetStatusKey(kMessageFile, kMessageKey, szText, kMessageFormat) < 0) {
        ERROR_AT("Failed to VLIBCFileSetKeyValue" VLIBC_ERROR_FMT, VLIBC_ERROR_ARGS);
    }
}

// Sizes a patch states for what it unpacks. A negative one makes the "VERSION" malformed:
// taken as it is, it would pass every space check.
bool ExtractSizesValid(const UPDT_PATCH_VERSION &patch)
{
    const int64_t sizes[] = {patch.extractsize, patch.packageextractsize, patch.indexdbextractsize,
                             patch.vexahdpackimgextractsize};
    for (const int64_t size : sizes) {
        if (size < 0) {
            return false;
        }
    }
    return true;
}

// Free room the packages of a patch need: twice their unpacked size. Unsigned: twice the largest
// size a "VERSION" can state still fits, and a negative one asks more than any volume has.
uint64_t PackageSpaceNeedKB(int64_t packageExtractSizeKB)
{
    return static_cast<uint64_t>(packageExtractSizeKB) * 2;
}

}  // namespace

int UPDTCheckPackageSpace(const char *szStep, int64_t packageExtractSizeKB)
{
    vlibc::UniqueList mounts(VLIBCListAlloc(1024));
    if (!mounts) {
        return -1;
    }
    const uint64_t needKB = PackageSpaceNeedKB(packageExtractSizeKB);

    const VEXA_FS_PATH_FILTER filter {"/volume", VEXA_FS_PATH_RW};
    VLIBC_STR_LIST *pList = mounts.release();
    const int listed = VEXAFSPathEnum(&filter, &pList);
    mounts.reset(pList);
    if (listed < 0) {
        ERROR_AT("Failed to enumerate file system path, errno=%d \n", VLIBCErrorCodeGet());
        return -1;
    }

    int external = 0;
    for (int i = 0; i < mounts->count; ++i) {
        const char *szPath = VLIBCListGet(mounts.get(), i);
        VEXA_VOLUME_INFO volume {};
        if (szPath != nullptr) {
            VEXAVolumePathParse(szPath, &volume);
        }
        if (szPath == nullptr || volume.type != VEXA_VOLUME_TYPE_INTERNAL) {
            ++external;
            continue;
        }
        const uint64_t freeKB = VEXAFSGetFSAvailSize(szPath) >> 10;
        if (freeKB > needKB) {
            ERROR_AT("[%s] Find [%d] internal volume, external volume count= [%d]", szStep, mounts->count, external);
            return 1;
        }
    }
    // No internal volume mounted read-write: the packages go elsewhere.
    if (external == mounts->count) {
        return 1;
    }
    ERROR_AT("[%s] Find [%d] internal volume, external volume count= [%d]", szStep, mounts->count, external);
    return 0;
}

namespace {

bool CheckPackageSize(const UPDT_PATCH_VERSION &patch)
{
    constexpr const char *kStep = "CheckPackageSize";
    const int fits = UPDTCheckPackageSpace(kStep, patch.packageextractsize);
    // Only a walk that found no room tells the user how much is needed.
    if (fits == 0) {
        char szText[256];
        const double needMB = static_cast<double>((PackageSpaceNeedKB(patch.packageextractsize) >> 10) + 1);
        snprintf(szText, sizeof(szText),
                 "Insufficient capacity for update. Please make sure the volume has at least %.2f MB available.",
                 needMB);
        SetMessage(szText);
    }
    ERROR_AT("%s, err=%d", kStep, fits == 1 ? 0 : -1);
    return fits == 1;
}

// The checks of the running system; 0 or a result code.
int AnalyzeRunningSystem(int networkInstall, UPDT_PATCH_VERSION *pPatch)
{
    int err = 0;
    if (UPDTGetPatchVersion(gszPatchDir, pPatch, &err) < 0) {
        return err != 0 ? err : kErrPatchVersion;
    }
    if (!ExtractSizesValid(*pPatch)) {
        ERROR_AT("negative extract size in %s/VERSION", gszPatchDir);
        return kErrPatchVersion;
    }
    if (UPDTCheckSysPartitionSize(pPatch->extractsize) == 0) {
        SetMessage(kSystemTooSmall);
        return kErrNoSpace;
    }

    UPDT_SYSTEM_INFO running {};
    if (UPDTGetSystemInfo("/", &running, &err) < 0) {
        return err != 0 ? err : kErrSystemVersion;
    }
    if (UPDTCheckVersion(&running, pPatch, networkInstall, 0, &err) < 0) {
        return err != 0 ? err : kErrRefused;
    }
    if (strncasecmp(running.unique, pPatch->unique, kUniqueCompared) != 0) {
        ERROR_AT("Org Unique = [%s], New Unique=[%s]", running.unique, pPatch->unique);
        return kErrModel;
    }
    if (running.buildnumber <= kLastBuildWithPackageSpace && !CheckPackageSize(*pPatch)) {
        return kErrNoSpace;
    }
    return 0;
}

// A network installation checks the system already on the disk too; one that cannot be read
// takes any patch. 0 or a result code.
int AnalyzeDiskSystem(int networkInstall, const UPDT_PATCH_VERSION *pPatch)
{
    char szDevice[32] = {};
    VEXADiskSysDevicePathGet(szDevice, sizeof(szDevice));
    if (UPDTMountRootPartition(szDevice) != 0) {
        ERROR_AT("fail to mount root partition at %s", UPDT_DISK_ROOT);
        return kErrMountRoot;
    }
    UPDT_SYSTEM_INFO onDisk {};
    int err = 0;
    if (UPDTGetSystemInfo(UPDT_DISK_ROOT, &onDisk, &err) < 0) {
        return 0;
    }
    if (UPDTCheckVersion(&onDisk, pPatch, networkInstall, 1, &err) < 0) {
        return err != 0 ? err : kErrRefused;
    }
    return 0;
}

}  // namespace

int UPDTAnalyze(int networkInstall, UPDT_PATCH_VERSION *pPatch)
{
    if (pPatch == nullptr) {
        ERROR_AT("bad parameters");
        return kErrPatchVersion;
    }
    *pPatch = UPDT_PATCH_VERSION {};
    int result = AnalyzeRunningSystem(networkInstall, pPatch);
    if (networkInstall == 0) {
        return result;
    }
    if (result == 0) {
        result = AnalyzeDiskSystem(networkInstall, pPatch);
    }
    // Whatever happened, the disk's system is not left mounted.
    UPDTUmount(UPDT_DISK_ROOT);
    return result;
}
