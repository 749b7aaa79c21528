// The updater's entry: command line, run lock, start lines, mode dispatch, the -d and -a checks.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>

#include "updt.h"
#include "result_codes.h"
#include "run_lock.h"
#include "boot_patch.h"
#include "vexa/disk.h"
#include "vlibc/conf.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/tmp_names.h"

namespace {

constexpr const char *kOptions = "hgxspv:r:d:a:f:b:k:l:";
constexpr const char *kInitrd = "/initrd";
constexpr const char *kDisableNcqScript = "/usr/vexa/etc/rc.d/J30DisableNCQ.sh";
constexpr const char *kDiskRoot = "/tmpRoot";
constexpr const char *kRecoverPatchDir = "/.vexa/patch";
constexpr int kRejectedOption = -21;

struct Invocation {
    const char *szArgv0;
    UPDT_OPTIONS options;
};

// How the option parsing ends an invocation before any mode: the usage text, or a rejected
// option with its system-log line. Nothing is printed, logged or written while the options are
// read: only once the run lock is held, where the invocation takes it.
struct Ending {
    bool usage;
    char szRejection[160];
};

// Handlers return how the invocation ends, or nothing to go on reading options.
using OptionHandler = std::optional<Ending> (*)(int ch, const char *szArg, Invocation &inv);

__attribute__((format(printf, 1, 2))) std::optional<Ending> Rejected(const char *szFormat, ...)
{
    Ending end {};
    // The texts are short and fixed; a cut line still says which option was refused.
    va_list args;
    va_start(args, szFormat);
    vsnprintf(end.szRejection, sizeof(end.szRejection), szFormat, args);
    va_end(args);
    return end;
}

std::optional<Ending> Reject(int ch)
{
    return Rejected("updater: invalid option [%c]", ch);
}

// Copies an option argument whole. A cut path would make the run act on another path than
// the one asked for, so an argument that does not fit is refused as an option error is, with a
// line that says which argument and how long it may be.
template <size_t N>
bool CopyWhole(char (&dst)[N], const char *szArg)
{
    const int n = snprintf(dst, N, "%s", szArg);
    return n >= 0 && static_cast<size_t>(n) < N;
}

template <size_t N>
std::optional<Ending> RejectTooLong(int ch, const char *szWhat, const char (&)[N])
{
    return Rejected("updater: %s of -%c is too long (at most %zu characters)", szWhat, ch, N - 1);
}

std::optional<Ending> Usage(int, const char *, Invocation &)
{
    Ending end {};
    end.usage = true;
    return end;
}

void PrintUsage()
{
    // __DATE__ is "Mmm dd yyyy".
    printf("updater, build of %s\n", &__DATE__[7]);
    printf("updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n");
    printf(" -g: for group update\n");
    printf(" -v: specify an avaible volume for upgrade task.\n");
    printf(" -x: decompress hda1.tgz to VexaUpgrade.tar, default to mv hda1.tgz to VexaUpgrade.tar.gz\n");
    printf(" -d: specify an upd@ter path and check version of system on disk.\n");
    printf(" -a: check the recover patch is available or not.\n");
    printf(" -k: execute pre/post hook\n");
    fflush(stdout);
}

// Carries out the ending of the option parsing: the invocation's result.
int Finish(const Ending &end)
{
    if (end.usage) {
        PrintUsage();
        return 0;
    }
    ERROR_AT("%s", end.szRejection);
    UPDTSetProgress('A', kRejectedOption);
    return -1;
}

std::optional<Ending> GroupUpdate(int, const char *, Invocation &)
{
    gGroupUpdate = 1;
    if (gSupportEmmcBoot) {
        CopyWhole(gszUpgradeVolume, VLIBC_TMP_DIR);
    }
    return std::nullopt;
}

std::optional<Ending> AlwaysDecompress(int, const char *, Invocation &inv)
{
    inv.options.fAlwaysDecompress = 1;
    return std::nullopt;
}

std::optional<Ending> FinalLetterS(int, const char *, Invocation &inv)
{
    inv.options.fFinalLetterS = 1;
    return std::nullopt;
}

std::optional<Ending> PreCheck(int ch, const char *, Invocation &inv)
{
    inv.options.fPreCheck = 1;
    if (!CopyWhole(gszUpdaterPath, inv.szArgv0)) {
        return RejectTooLong(ch, "program path", gszUpdaterPath);
    }
    return std::nullopt;
}

std::optional<Ending> Volume(int ch, const char *szArg, Invocation &)
{
    if (!CopyWhole(gszUpgradeVolume, szArg)) {
        return RejectTooLong(ch, "argument", gszUpgradeVolume);
    }
    return std::nullopt;
}

std::optional<Ending> SmallUpdate(int ch, const char *szArg, Invocation &inv)
{
    inv.options.fSmallUpdate = 1;
    return Volume(ch, szArg, inv);
}

std::optional<Ending> DiskCheck(int ch, const char *szArg, Invocation &inv)
{
    inv.options.fDiskCheck = 1;
    return Volume(ch, szArg, inv);
}

std::optional<Ending> RecoverCheck(int ch, const char *szArg, Invocation &inv)
{
    inv.options.fRecoverCheck = 1;
    if (!CopyWhole(inv.options.szRecoverRoot, szArg)) {
        return RejectTooLong(ch, "argument", inv.options.szRecoverRoot);
    }
    return std::nullopt;
}

std::optional<Ending> Hook(int, const char *szArg, Invocation &inv)
{
    if (strcmp(szArg, "pre") == 0) {
        inv.options.fPreHook = 1;
    } else if (strcmp(szArg, "post") == 0) {
        inv.options.fPostHook = 1;
    } else {
        return Rejected("updater: invalid option for -k [pre/post]");
    }
    return std::nullopt;
}

std::optional<Ending> Language(int, const char *szArg, Invocation &)
{
    // Language codes are short: a longer argument is cut to the buffer on purpose.
    if (szArg[0] != '\0') {
        snprintf(gszLanguage, sizeof(gszLanguage), "%s", szArg);
    }
    return std::nullopt;
}

std::optional<Ending> Refused(int ch, const char *, Invocation &)
{
    return Reject(ch);
}

struct OptionRow {
    int ch;
    OptionHandler handler;
};

constexpr OptionRow kOptionTable[] = {
    {'h', Usage},        {'g', GroupUpdate},  {'x', AlwaysDecompress}, {'s', FinalLetterS},
    {'p', PreCheck},     {'v', Volume},       {'r', SmallUpdate},      {'d', DiskCheck},
    {'a', RecoverCheck}, {'k', Hook},         {'l', Language},         {'b', Refused},
    {'f', Refused},
};

std::optional<Ending> ParseOptions(int argc, char *argv[], Invocation &inv)
{
    int ch;
    while ((ch = getopt(argc, argv, kOptions)) != -1) {
        OptionHandler handler = nullptr;
        for (const OptionRow &row : kOptionTable) {
            if (row.ch == ch) {
                handler = row.handler;
                break;
            }
        }
        std::optional<Ending> end = handler ? handler(ch, optarg, inv) : Reject(ch);
        if (end) {
            return end;
        }
    }
    return std::nullopt;
}

// -d: is the patch given eligible for the system installed on the disk?
int CheckSystemOnDisk()
{
    char szDevice[32] = {};
    int err = 0;
    int result = 0;
    VEXADiskSysDevicePathGet(szDevice, sizeof(szDevice));
    if (UPDTMountRootPartition(szDevice) != 0) {
        ERROR_AT("fail to mount root partition at %s", kDiskRoot);
        result = 5;
    } else {
        UPDT_SYSTEM_INFO system {};
        UPDT_PATCH_VERSION patch {};
        if (UPDTGetSystemInfo(kDiskRoot, &system, &err) < 0) {
            result = 0;  // a disk whose system cannot be read takes any patch
        } else if (UPDTGetPatchVersion(gszUpgradeVolume, &patch, &err) < 0 ||
                   UPDTCheckVersion(&system, &patch, gIsNetworkInstall, 1, &err) < 0) {
            result = err != 0 ? err : -1;
        }
    }
    UPDTUmount(kDiskRoot);
    return result;
}

// -a: does the recover patch under the root match its own checksum list?
int CheckRecoverPatch(const char *szRoot)
{
    char szDir[1024];
    const int n = snprintf(szDir, sizeof(szDir), "%s%s", szRoot, kRecoverPatchDir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof(szDir) || VEXABootVerifyPatch(szDir) != 0) {
        ERROR_AT("fail to verify recover patch at %s", szDir);
        return -1;
    }
    return 0;
}

void DisableNcq()
{
    if (access(kDisableNcqScript, F_OK) != 0) {
        return;
    }
    const int status = system(kDisableNcqScript);
    if (VLIBCProcExitCode(status) == 0) {
        ERROR_AT("Disable NCQ done");
    }
}

int RunUpgrade(const Invocation &inv)
{
    return UPDTUpgradeRun(inv.szArgv0, &inv.options);
}

int RunDiskCheck(const Invocation &)
{
    return CheckSystemOnDisk();
}

int RefuseDiskCheck(const Invocation &)
{
    ERROR_AT("Bad parameters: is network install: %d", gIsNetworkInstall);
    return -1;
}

int RunRecoverCheck(const Invocation &inv)
{
    return CheckRecoverPatch(inv.options.szRecoverRoot);
}

int RunPreCheck(const Invocation &)
{
    return UPDTPreCheck();
}

int RunPreHooks(const Invocation &)
{
    return UPDTHookRun(1);
}

int RunPostHooks(const Invocation &)
{
    return UPDTHookRun(0);
}

// The mode an invocation serves, and whether it writes what an upgrade run writes (status files,
// boot storage, volume, system partition) or mounts where a run does, so that it must hold the
// run lock before it writes anything.
struct Mode {
    int (*run)(const Invocation &inv);
    bool takesRunLock;
};

Mode ChooseMode(const UPDT_OPTIONS &opt)
{
    if (gIsNetworkInstall) {
        if (opt.fDiskCheck) {
            // It mounts the disk's system on "/tmpRoot" and unmounts it by force afterwards: beside a
            // run, that would pull the mount out from under the run's recover patch.
            return {RunDiskCheck, true};
        }
        if (opt.fRecoverCheck) {
            return {RunRecoverCheck, false};
        }
        return {RunUpgrade, true};
    }
    if (opt.fDiskCheck) {
        return {RefuseDiskCheck, false};
    }
    if (opt.fRecoverCheck) {
        return {RunRecoverCheck, false};
    }
    if (opt.fPreCheck) {
        return {RunPreCheck, false};
    }
    if (opt.fPreHook) {
        return {RunPreHooks, false};
    }
    if (opt.fPostHook) {
        return {RunPostHooks, false};
    }
    return {RunUpgrade, true};
}

}  // namespace

int main(int argc, char *argv[])
{
    gSupportEmmcBoot = VLIBCConfKeyIsYes("support_emmc_boot");
    snprintf(gszLanguage, sizeof(gszLanguage), "%s", "enu");
    snprintf(gszUpgradeVolume, sizeof(gszUpgradeVolume), "%s", "/volume1");

    Invocation inv {};
    inv.szArgv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    const std::optional<Ending> end = ParseOptions(argc, argv, inv);
    Mode mode {};
    if (end) {
        // A rejected option writes its progress line; the usage text writes nothing of a run's.
        mode.takesRunLock = !end->usage;
    } else {
        if (access(kInitrd, F_OK) != 0) {
            gIsNetworkInstall = 1;
        }
        mode = ChooseMode(inv.options);
    }
    // A second run beside one that holds the lock changes nothing: not even the start lines,
    // which would read as the first run's in the update log.
    if (mode.takesRunLock && UPDTRunLockTake() != 0) {
        return UPDT_RESULT_RUN_LOCKED;
    }

    ERROR_AT("Start of the updater...");
    UPDTLogWrite("Start of the update...");
    if (end) {
        return Finish(*end);
    }
    if (gIsNetworkInstall) {
        DisableNcq();
    }
    return mode.run(inv);
}
