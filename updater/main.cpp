// The updater's entry: start lines, command line, mode dispatch, and the -d and -a checks.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unistd.h>

#include "updt.h"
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

// Handlers return a result to end the run with, or nothing to go on reading options.
using OptionHandler = std::optional<int> (*)(int ch, const char *szArg, Invocation &inv);

std::optional<int> Reject(int ch)
{
    ERROR_AT("updater: invalid option [%c]", ch);
    UPDTSetProgress('A', kRejectedOption);
    return -1;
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
std::optional<int> RejectTooLong(int ch, const char *szWhat, const char (&)[N])
{
    ERROR_AT("updater: %s of -%c is too long (at most %zu characters)", szWhat, ch, N - 1);
    UPDTSetProgress('A', kRejectedOption);
    return -1;
}

std::optional<int> Usage(int, const char *, Invocation &)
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
    return 0;
}

std::optional<int> GroupUpdate(int, const char *, Invocation &)
{
    gGroupUpdate = 1;
    if (gSupportEmmcBoot) {
        CopyWhole(gszUpgradeVolume, VLIBC_TMP_DIR);
    }
    return std::nullopt;
}

std::optional<int> AlwaysDecompress(int, const char *, Invocation &inv)
{
    inv.options.fAlwaysDecompress = 1;
    return std::nullopt;
}

std::optional<int> FinalLetterS(int, const char *, Invocation &inv)
{
    inv.options.fFinalLetterS = 1;
    return std::nullopt;
}

std::optional<int> PreCheck(int ch, const char *, Invocation &inv)
{
    inv.options.fPreCheck = 1;
    if (!CopyWhole(gszUpdaterPath, inv.szArgv0)) {
        return RejectTooLong(ch, "program path", gszUpdaterPath);
    }
    return std::nullopt;
}

std::optional<int> Volume(int ch, const char *szArg, Invocation &)
{
    if (!CopyWhole(gszUpgradeVolume, szArg)) {
        return RejectTooLong(ch, "argument", gszUpgradeVolume);
    }
    return std::nullopt;
}

std::optional<int> SmallUpdate(int ch, const char *szArg, Invocation &inv)
{
    inv.options.fSmallUpdate = 1;
    return Volume(ch, szArg, inv);
}

std::optional<int> DiskCheck(int ch, const char *szArg, Invocation &inv)
{
    inv.options.fDiskCheck = 1;
    return Volume(ch, szArg, inv);
}

std::optional<int> RecoverCheck(int ch, const char *szArg, Invocation &inv)
{
    inv.options.fRecoverCheck = 1;
    if (!CopyWhole(inv.options.szRecoverRoot, szArg)) {
        return RejectTooLong(ch, "argument", inv.options.szRecoverRoot);
    }
    return std::nullopt;
}

std::optional<int> Hook(int, const char *szArg, Invocation &inv)
{
    if (strcmp(szArg, "pre") == 0) {
        inv.options.fPreHook = 1;
    } else if (strcmp(szArg, "post") == 0) {
        inv.options.fPostHook = 1;
    } else {
        ERROR_AT("updater: invalid option for -k [pre/post]");
        UPDTSetProgress('A', kRejectedOption);
        return -1;
    }
    return std::nullopt;
}

std::optional<int> Language(int, const char *szArg, Invocation &)
{
    // Language codes are short: a longer argument is cut to the buffer on purpose.
    if (szArg[0] != '\0') {
        snprintf(gszLanguage, sizeof(gszLanguage), "%s", szArg);
    }
    return std::nullopt;
}

std::optional<int> Refused(int ch, const char *, Invocation &)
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

std::optional<int> ParseOptions(int argc, char *argv[], Invocation &inv)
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
        std::optional<int> end = handler ? handler(ch, optarg, inv) : Reject(ch);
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

int Dispatch(const Invocation &inv)
{
    const UPDT_OPTIONS &opt = inv.options;
    if (access(kInitrd, F_OK) != 0) {
        gIsNetworkInstall = 1;
    }
    if (gIsNetworkInstall) {
        DisableNcq();
        if (opt.fDiskCheck) {
            return CheckSystemOnDisk();
        }
        if (opt.fRecoverCheck) {
            return CheckRecoverPatch(opt.szRecoverRoot);
        }
        return UPDTUpgradeRun(inv.szArgv0, &opt);
    }
    if (opt.fDiskCheck) {
        ERROR_AT("Bad parameters: is network install: %d", gIsNetworkInstall);
        return -1;
    }
    if (opt.fRecoverCheck) {
        return CheckRecoverPatch(opt.szRecoverRoot);
    }
    if (opt.fPreCheck) {
        return UPDTPreCheck();
    }
    if (opt.fPreHook) {
        return UPDTHookRun(1);
    }
    if (opt.fPostHook) {
        return UPDTHookRun(0);
    }
    return UPDTUpgradeRun(inv.szArgv0, &opt);
}

}  // namespace

int main(int argc, char *argv[])
{
    gSupportEmmcBoot = VLIBCConfKeyIsYes("support_emmc_boot");
    ERROR_AT("Start of the updater...");
    UPDTLogWrite("Start of the update...");
    snprintf(gszLanguage, sizeof(gszLanguage), "%s", "enu");
    snprintf(gszUpgradeVolume, sizeof(gszUpgradeVolume), "%s", "/volume1");

    Invocation inv {};
    inv.szArgv0 = argc > 0 && argv[0] != nullptr ? argv[0] : "";
    if (std::optional<int> end = ParseOptions(argc, argv, inv)) {
        return *end;
    }
    return Dispatch(inv);
}
