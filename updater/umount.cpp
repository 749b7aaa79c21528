// Unmounts a mount point: forced during a network installation, else with everything below it.

#include "analyze.h"
#include "updt/state.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

int UPDTUmount(const char *szPath)
{
    if (szPath == nullptr) {
        ERROR_AT("bad parameters");
        return 255;
    }
    // Run without a shell: the path is passed as one argument whatever it holds.
    const int result = VLIBCProcExecl("/bin/umount", 0, gIsNetworkInstall ? "-f" : "-R", szPath,
                                      static_cast<const char *>(nullptr));
    // A program that could not be run or did not exit counts as the shell would report it.
    return result < 0 ? 255 : result;
}
