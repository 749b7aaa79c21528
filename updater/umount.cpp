// Unmounts a mount point: forced during a network installation, else with everything below it.

#include <cstdio>
#include <cstring>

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
    const char *szMode = gIsNetworkInstall ? "-f" : "-R";
    // Run without a shell: the path is passed as one argument whatever it holds. The run unmounts
    // also where it may have mounted nothing; what the program says about that goes to the system
    // log with the run's other lines, never to the terminal, where it would stand for the run's
    // reason.
    FILE *pErrors = VLIBCProcPopen("/bin/umount", "rE", szMode, szPath, static_cast<const char *>(nullptr));
    if (pErrors == nullptr) {
        ERROR_AT("cannot run /bin/umount %s %s (%m)", szMode, szPath);
        return 255;
    }
    char szLine[512];
    while (VLIBCProcFgets(szLine, sizeof(szLine), pErrors) != nullptr) {
        szLine[strcspn(szLine, "\n")] = '\0';
        if (szLine[0] != '\0') {
            ERROR_AT("/bin/umount %s %s: %s", szMode, szPath, szLine);
        }
    }
    // A program that could not be run or did not exit counts as the shell would report it.
    return VLIBCProcExitCode(VLIBCProcPclose(pErrors));
}
