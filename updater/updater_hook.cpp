// Hooks: the pre- and post-upgrade steps of this release, each run in a child process.
#include <cerrno>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

#include "updt/hook.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

namespace {

constexpr const char *kVersionFile = "/etc.defaults/VERSION";
constexpr int kBuildSize = 16;

// The exit code a child reports for an action's result. Only 0 means success: a failing
// result that does not fit an exit code (256 would read as 0) is reported as 255.
int ExitCodeOf(int result)
{
    return result >= 0 && result <= 255 ? result : 255;
}

// The installed build number; 0 when it cannot be read.
uint32_t InstalledBuild()
{
    char szBuild[kBuildSize] = {};
    if (VLIBCFileGetKeyValue(kVersionFile, "buildnumber", szBuild, sizeof(szBuild), 0) < 0) {
        ERROR_AT("Failed to get buildnum from %s", kVersionFile);
    }
    return static_cast<uint32_t>(strtol(szBuild, nullptr, 10));
}

}  // namespace

const UPDT_HOOK grgPreHook[] = {
    {0, UPDTHookNop, UPDT_HOOK_HARD},
    {0, nullptr, 0},
};

const UPDT_HOOK grgPostHook[] = {
    {0, nullptr, 0},
};

int UPDTHookNop()
{
    return 0;
}

int UPDTHookExecAction(UPDT_HOOK_ACTION action)
{
    const pid_t pid = VLIBCProcFork();
    if (pid == 0) {
        // The child's copy of the program: no exit handlers, no stdio flushed twice.
        _exit(ExitCodeOf(action != nullptr ? action() : 255));
    }
    if (pid == -1) {
        ERROR_AT("fork failed");
        return -1;
    }
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited == -1 && errno == EINTR);
    if (waited == -1) {
        ERROR_AT("waitpid(%d) failed, errno=%m", static_cast<int>(pid));
        return -1;
    }
    // A hook that was killed did not succeed: it reports what a shell would.
    if (WIFSIGNALED(status)) {
        ERROR_AT("hook process %d ended by signal %d", static_cast<int>(pid), WTERMSIG(status));
    }
    return VLIBCProcExitCode(status);
}

int UPDTHookRunEntry(const UPDT_HOOK *pHook, uint32_t build)
{
    if (pHook == nullptr) {
        ERROR_AT("bad parameter");
        return -1;
    }
    if (pHook->version != 0) {
        if (static_cast<uint32_t>(pHook->version) < build) {
            return 0;
        }
        ERROR_AT("execute hook action for version: %d", pHook->version);
    }
    const int result = UPDTHookExecAction(pHook->action);
    if (result != 0) {
        ERROR_AT("failed to execute action: %d", pHook->version);
    }
    return result;
}

int UPDTHookRunTable(const UPDT_HOOK *rgHook, int fPre, uint32_t build)
{
    if (rgHook == nullptr) {
        ERROR_AT("bad parameter");
        return -1;
    }
    for (const UPDT_HOOK *pHook = rgHook; pHook->action != nullptr; ++pHook) {
        const int result = UPDTHookRunEntry(pHook, build);
        if (result == 0) {
            continue;
        }
        if (fPre == 1 && pHook->type == UPDT_HOOK_HARD) {
            ERROR_AT("upgrade flow is interruptted by hard type pre-hook, err=%d", result);
            return result;
        }
        if (fPre != 1) {
            ERROR_AT("post-hook of version %d failed, err=%d", pHook->version, result);
        }
    }
    return 0;
}

int UPDTHookRun(int fPre)
{
    const uint32_t build = InstalledBuild();
    return UPDTHookRunTable(fPre == 1 ? grgPreHook : grgPostHook, fPre, build);
}
