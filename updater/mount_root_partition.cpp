// Mounts a system partition on "/tmpRoot", unless it is mounted there already.

#include <cstring>
#include <memory>

#include "analyze.h"
#include "vexa/fs.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

namespace {

struct FSInfoDeleter {
    void operator()(FS_INFO *pInfo) const { FSInfoFree(pInfo); }
};

// The exit status of a program run from an argument list; 255 when it could not be run or
// did not exit, as the shell would report it.
int ExitStatus(int result)
{
    return result < 0 ? 255 : result;
}

}  // namespace

int UPDTMountRootPartition(const char *szDevice)
{
    if (szDevice == nullptr) {
        ERROR_AT("bad parameters");
        return 255;
    }
    // Run without a shell: the device name is passed as one argument whatever it holds.
    // Neither mkdir -p nor mount may go through a link planted at the mount point's name.
    if (VEXAFSMountPointClear(UPDT_DISK_ROOT) != 0) {
        ERROR_AT("fail to make directory :%s", UPDT_DISK_ROOT);
        return 1;
    }
    int mkdirStatus = ExitStatus(VLIBCProcExecl("/bin/mkdir", VLIBC_FORK_STDIO_NULL, "-p", UPDT_DISK_ROOT,
                                                static_cast<const char *>(nullptr)));
    if (mkdirStatus == 0 && VEXAFSMountPointIsReal(UPDT_DISK_ROOT) != 1) {
        mkdirStatus = 1;
    }
    if (mkdirStatus != 0) {
        ERROR_AT("fail to make directory :%s", UPDT_DISK_ROOT);
        return mkdirStatus;
    }

    FS_INFO *pRaw = nullptr;
    const int found = FSInfoGetByPath(UPDT_DISK_ROOT, &pRaw);
    std::unique_ptr<FS_INFO, FSInfoDeleter> mounted(pRaw);
    if (found == 1 && mounted && strcmp(mounted->szDevice, szDevice) == 0) {
        ERROR_AT("already mounted. dev=%s, path=%s", szDevice, UPDT_DISK_ROOT);
        return 0;
    }

    const int mountStatus =
        ExitStatus(VLIBCProcExecl("/bin/mount", 0, szDevice, UPDT_DISK_ROOT, static_cast<const char *>(nullptr)));
    if (mountStatus != 0) {
        ERROR_AT("mount root partition failed. devPath=%s, path=%s", szDevice, UPDT_DISK_ROOT);
    }
    return mountStatus;
}
