#include "upgrade_run.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "analyze.h"
#include "boot_patch.h"
#include "mtd_patch.h"
#include "patch_owner.h"
#include "post_action.h"
#include "result_codes.h"
#include "updt.h"
#include "vexa/fs.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/scoped.h"
#include "vlibc/tmp_names.h"

namespace {

// The appliance's MTD driver keeps a buffer for the flash write; this call asks for it (1) and
// gives it back (0). A kernel without the call answers ENOSYS and needs no buffer.
constexpr long kSysMtdDriverBuffer = 405;

constexpr char kRebootMessage[] = "Please reboot the system and upgrade immediately.";
constexpr const char *kBootMount = VLIBC_TMP_BOOT_MOUNT;
constexpr char kBootDevice[] = "/dev/sda4";
constexpr char kBootLoaderScript[] = "uboot_do_upd.sh";
constexpr char kBootLoaderStep[] = "VEXARedBootUpdCheckAndApply";
constexpr char kCongratulations[] = "Congratulations!! The update has been completed!!";


struct RunState {
    UPDT_OPTIONS options{};
    int result = UPDT_RESULT_OK;
    int letter = 'A';
    UPDT_PATCH_VERSION patch{};
    vlibc::UniqueMalloc<FIS_DIR_ENTRY> fis;
    int fisCount = 0;
    bool flashSkipped = false;
};

void Progress(RunState &run, int letter, int value)
{
    run.letter = letter;
    UPDTSetProgress(letter, value);
}

void Fail(RunState &run, int result, int letter)
{
    run.result = result;
    run.letter = letter;
}

// "%s/%s" into a buffer; false when it would not fit, so a path is never cut.
template <size_t N>
bool JoinPath(char (&out)[N], const char *dir, const char *name)
{
    int n = std::snprintf(out, N, "%s/%s", dir, name);
    return n >= 0 && static_cast<size_t>(n) < N;
}

void SetRebootMessage()
{
    UPDTSetStatusKey(VLIBC_TMP_MESSAGE_FILE, "extramsg", kRebootMessage, "%s=\"%s\"\n");
}

// Enters the directory in gszPatchDir and makes gszPatchDir its absolute path.
bool EnterPatchDir()
{
    if (chdir(gszPatchDir) != 0) {
        int err = errno;
        ERROR_AT("fail to chdir, errno = %d, %s", err, strerror(err));
        return false;
    }
    char cwd[sizeof gszPatchDir] = {};
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        int err = errno;
        ERROR_AT("fail to get current directory, errno = %d, %s", err, strerror(err));
        return false;
    }
    std::memcpy(gszPatchDir, cwd, sizeof gszPatchDir);
    return true;
}

// Names the patch directory: argv[0]'s directory, or "upd@te" on the upgrade volume for a bare name.
bool FindPatchDir(const char *szArgv0)
{
    std::memset(gszPatchDir, 0, sizeof gszPatchDir);
    std::string_view argv0 = szArgv0 != nullptr ? szArgv0 : "";
    size_t slash = argv0.rfind('/');
    if (slash == std::string_view::npos) {
        int n = std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s/upd@te", gszUpgradeVolume);
        if (n < 0 || static_cast<size_t>(n) >= sizeof gszPatchDir) {
            ERROR_AT("fail to chdir, errno = %d, %s", ENAMETOOLONG, strerror(ENAMETOOLONG));
            return false;
        }
    } else {
        // A program in "/" has "/" as its directory, not the empty string.
        size_t length = slash == 0 ? 1 : slash;
        if (length >= sizeof gszPatchDir) {
            ERROR_AT("fail to chdir, errno = %d, %s", ENAMETOOLONG, strerror(ENAMETOOLONG));
            return false;
        }
        std::memcpy(gszPatchDir, argv0.data(), length);
    }
    return true;
}

// The model string of the patch must be the installed system's.
bool SmallUpdateModelMatches()
{
    char unique[129] = {};
    char path[4096] = {};
    int err = 0;
    UPDT_SYSTEM_INFO info{};

    if (UPDTGetSystemInfo("/", &info, &err) < 0) {
        return false;
    }
    struct stat st{};
    if (!JoinPath(path, gszPatchDir, "VERSION") || stat(path, &st) != 0 || st.st_size <= 0 ||
        (st.st_mode & 0xF100) != 0x8100) {
        ERROR_AT("the file [%s] is not exist", path);
        return false;
    }
    if (VLIBCFileGetKeyValue(path, "unique", unique, sizeof unique, VLIBC_KEY_VALUE_TRUSTED) <= 0) {
        ERROR_AT("Fail to Read Patch Unique");
        return false;
    }
    if (strncasecmp(info.unique, unique, 128) != 0) {
        ERROR_AT("Org Unique = [%s], New Unique=[%s]", info.unique, unique);
        return false;
    }
    return true;
}

// Analysis by the flags: the full analysis, the small update's model check, or nothing (-g).
bool Analyze(RunState &run)
{
    if (!gGroupUpdate && !run.options.fSmallUpdate) {
        int rc = UPDTAnalyze(gIsNetworkInstall, &run.patch);
        int err = errno;
        if (rc != 0) {
            ERROR_AT("fail to analyze, error = %d, %s", rc, strerror(err));
            Fail(run, rc, 'A');
            return false;
        }
    } else if (run.options.fSmallUpdate && !SmallUpdateModelMatches()) {
        ERROR_AT("fail to analyze smallupdate Unique");
        Fail(run, UPDT_RESULT_MODEL_MISMATCH, 'A');
        return false;
    }
    return true;
}

// Mounts the eMMC boot partition on its mount point unless it is there already; true when it
// is mounted there.
bool MountBootPartition()
{
    char command[1024];
    std::snprintf(command, sizeof command, "/bin/mkdir -p %s > /dev/null 2>&1", kBootMount);
    // mkdir -p and mount would both follow a link planted at the name in world-writable /tmp.
    if (VEXAFSMountPointClear(kBootMount) != 0 || VLIBCProcExitCode(std::system(command)) != 0 ||
        VEXAFSMountPointIsReal(kBootMount) != 1) {
        ERROR_AT("Fail to make directory [%s]", kBootMount);
        return false;
    }
    bool mounted = true;
    FS_INFO *info = nullptr;
    if (FSInfoGetByPath(kBootMount, &info) == 1 && info != nullptr &&
        std::strcmp(info->szDevice, kBootDevice) == 0) {
        ERROR_AT("root [%s] is already mounted on [%s]", kBootDevice, kBootMount);
    } else {
        std::snprintf(command, sizeof command, "/bin/mount %s %s %s", "", kBootDevice, kBootMount);
        if (VLIBCProcExitCode(std::system(command)) != 0) {
            ERROR_AT("Fail to mount volume [%s] on [%s]", kBootDevice, kBootMount);
            mounted = false;
        }
    }
    FSInfoFree(info);
    return mounted;
}

// Puts the images back after a failed install or verification, as the run's record holds them. A
// group update took no backup: a file it changed that was there before is never removed for want
// of one; nothing is written then, and its record stays for the next run.
void RestoreBootImages()
{
    VEXABootRestorePatch(grgEmmcPatchInfo, gEmmcPatchCount);
}

// A file of the patch that a step hands to a program: root's regular file, reached only through
// directories and links nobody else controls; refused (logged) otherwise.
bool PatchFileIsRegular(const char *szName)
{
    const vlibc::UniqueFd file(VLIBCFileOpenRegular(szName, VLIBC_OPEN_TRUSTED));
    return file.get() >= 0;
}

// The MTD partition table, the device lists and the FIS directory's device, which the flash
// update and the finishing of an interrupted rollback both need.
void SetUpMtdTables()
{
    std::snprintf(gszDevMtdPartition, sizeof gszDevMtdPartition, "%s", "/dev/mtd5");
    std::memset(grgMtdPatchInfo, 0, sizeof grgMtdPatchInfo);
    std::memcpy(grgMtdPatchInfo, grgMtdPatchInfoDefault, sizeof grgMtdPatchInfoDefault);
    gMtdPatchCount = UPDT_MTD_DEFAULT_ROWS;
    for (int i = 0; i < UPDT_MTD_DEVICE_PAIRS; ++i) {
        grgMtdDevice[i][0] = grgMtdDeviceDefault[i][0];
        grgMtdDevice[i][1] = grgMtdDeviceDefault[i][1];
    }
    ERROR_AT("This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
}

// Asks the MTD driver for its buffer, which CommonExit gives back; false with the result set.
bool TakeMtdDriverBuffer(RunState &run)
{
    if (syscall(kSysMtdDriverBuffer, 1) != 0) {
        int err = errno;
        ERROR_AT("fail to malloc mtd driver buffer, error = %d, %s", err, strerror(err));
        if (err != ENOSYS) {
            SetRebootMessage();
            Fail(run, UPDT_RESULT_MTD_BUFFER, 'A');
            return false;
        }
    }
    return true;
}

// An earlier update cut off while the flash was torn is rolled back to the end before anything
// is written, the boot loader included (also by a group update); failing that, nothing is
// written and its backup stays for a later run. False with the result set.
bool FinishInterruptedRollBack(RunState &run)
{
    if (UPDTFinishRollBack() < 0) {
        ERROR_AT("fail to finish the rollback of an interrupted update");
        Fail(run, UPDT_RESULT_FLASH_WRITE, 'P');
        return false;
    }
    return true;
}

// A run that writes no flash still finds the flash torn by an interrupted update: its rollback
// is finished first, or the run would report success over it. With nothing pending the run
// touches neither the driver nor the flash. False with the result set.
bool FinishRollBackWithoutFlashUpdate(RunState &run)
{
    if (UPDTRollBackPending() == 0) {
        return true;
    }
    SetUpMtdTables();
    if (!TakeMtdDriverBuffer(run)) {
        return false;
    }
    Progress(run, 'P', 0);
    return FinishInterruptedRollBack(run);
}

// An update of the boot partition cut off while it was not a complete set is finished before
// anything is written (also by a run that writes no images, which has no rows that could stand in
// for a lost backup); failing that, nothing is written and its backup and record stay. With
// nothing pending the partition is not even mounted. False with the result set.
bool FinishInterruptedBootUpdate(RunState &run, bool writesImages)
{
    if (!gSupportEmmcBoot || VEXABootRestorePending() == 0) {
        return true;
    }
    const bool mounted = MountBootPartition();
    const bool finished = mounted && VEXABootFinishRestore(writesImages ? grgEmmcPatchInfo : nullptr,
                                                           writesImages ? gEmmcPatchCount : 0,
                                                           run.options.fSmallUpdate) == 0;
    if (mounted) {
        UPDTUmount(kBootMount);
    }
    if (!finished) {
        ERROR_AT("fail to finish the interrupted update of the boot partition [%s]", kBootDevice);
        Fail(run, UPDT_RESULT_EMMC_INSTALL, 'P');
    }
    return finished;
}

// Set-up of the flash update up to the boot-loader script; false with the result set.
bool SetUpFlashUpdate(RunState &run)
{
    ERROR_AT("==== Start flash update ====");
    if (gSupportEmmcBoot) {
        std::memcpy(grgEmmcPatchInfo, grgEmmcPatchInfoDefault, sizeof grgEmmcPatchInfo);
        gEmmcPatchCount = UPDT_EMMC_PATCH_ROWS;
        ERROR_AT("The Emmc exist.");
    }
    SetUpMtdTables();

    if (!EnterPatchDir()) {
        Fail(run, UPDT_RESULT_CHDIR, 'A');
        return false;
    }
    Progress(run, 'A', 10);

    if (!TakeMtdDriverBuffer(run)) {
        return false;
    }
    Progress(run, 'P', 0);
    if (!FinishInterruptedRollBack(run) || !FinishInterruptedBootUpdate(run, true)) {
        return false;
    }

    if (access(kBootLoaderScript, F_OK) != 0) {
        ERROR_AT("%s(%d): Skip bootloader update, no %s exists", kBootLoaderStep, __LINE__, kBootLoaderScript);
        return true;
    }
    char command[64];
    std::snprintf(command, sizeof command, "/bin/sh %s", kBootLoaderScript);
    // Only a failure to run the script counts; the script decides itself whether to update. The
    // shell would wait for ever on a FIFO at the script's name: only a regular file is run.
    if (!PatchFileIsRegular(kBootLoaderScript) || std::system(command) == -1) {
        ERROR_AT("%s(%d):Execute %s Error", kBootLoaderStep, __LINE__, command);
        ERROR_AT("fail to check if the uboot update is needed");
        Fail(run, UPDT_RESULT_PATCH_SETUP, 'P');
        return false;
    }
    return true;
}

// The eMMC sub-step; false with the result set (and the boot partition unmounted).
bool PatchEmmc(RunState &run)
{
    // Without the partition the images would go into the bare mount point and pass their
    // verification there, reporting an update that never reached the boot storage.
    if (!MountBootPartition()) {
        ERROR_AT("boot partition [%s] is not mounted on [%s]", kBootDevice, kBootMount);
        Fail(run, UPDT_RESULT_PATCH_SETUP, 'P');
        return false;
    }

    Progress(run, 'P', 10);
    if (VEXABootInitPatch(grgEmmcPatchInfo, gEmmcPatchCount) < 0) {
        ERROR_AT("Fail to initialize patch info");
        UPDTUmount(kBootMount);
        Fail(run, UPDT_RESULT_PATCH_SETUP, 'P');
        return false;
    }
    Progress(run, 'P', 20);
    // A group update takes no backup, but its record still tells the next run what it changes.
    if ((gGroupUpdate ? VEXABootRecordPatch(grgEmmcPatchInfo, gEmmcPatchCount)
                      : VEXABootBackupPatch(grgEmmcPatchInfo, gEmmcPatchCount)) < 0) {
        ERROR_AT("failed to backup images");
        UPDTUmount(kBootMount);
        Fail(run, UPDT_RESULT_BACKUP, 'P');
        return false;
    }
    Progress(run, 'P', 30);
    if (VEXABootInstallPatch(grgEmmcPatchInfo, gEmmcPatchCount, run.options.fSmallUpdate) != 0) {
        ERROR_AT("failed to install images");
        RestoreBootImages();
        UPDTUmount(kBootMount);
        Fail(run, UPDT_RESULT_EMMC_INSTALL, 'P');
        return false;
    }
    Progress(run, 'P', 40);
    if (VEXABootVerifyPatch(kBootMount) != 0) {
        ERROR_AT("failed to verify images");
        RestoreBootImages();
        UPDTUmount(kBootMount);
        Fail(run, UPDT_RESULT_EMMC_VERIFY, 'P');
        return false;
    }
    Progress(run, 'P', 50);
    UPDTUmount(kBootMount);
    return true;
}

// Partitions are looked up by name ignoring case and the first record wins: two records of a
// name the run looks up (a row of the patch table, "RedBoot", "FIS Directory") would aim a write
// at the wrong partition, so such a directory is not used at all. Other records may share a name.
bool LookedUp(std::string_view name)
{
    auto same = [name](std::string_view other) {
        return other.size() == name.size() && strncasecmp(other.data(), name.data(), name.size()) == 0;
    };
    if (same("RedBoot") || same("FIS Directory")) {
        return true;
    }
    for (int i = 0; i < gMtdPatchCount && i < UPDT_MTD_PATCH_ROWS; ++i) {
        if (grgMtdPatchInfo[i].part != nullptr && same(grgMtdPatchInfo[i].part)) {
            return true;
        }
    }
    return false;
}

bool NamesCollide(const FIS_DIR_ENTRY *fis, int count)
{
    for (int i = 0; i < count; ++i) {
        const size_t length = strnlen(fis[i].name, sizeof fis[i].name);
        if (!LookedUp(std::string_view(fis[i].name, length))) {
            continue;
        }
        for (int j = i + 1; j < count; ++j) {
            if (strnlen(fis[j].name, sizeof fis[j].name) == length && strncasecmp(fis[i].name, fis[j].name, length) == 0) {
                ERROR_AT("FIS records %d [%.*s] and %d [%.*s] have the same name ignoring case", i,
                         static_cast<int>(length), fis[i].name, j, static_cast<int>(length), fis[j].name);
                return true;
            }
        }
    }
    return false;
}

// The MTD sub-step; false with the result set. Only a failed write (20) leads to the rollback.
bool PatchMtd(RunState &run)
{
    const bool emmc = gSupportEmmcBoot != 0;
    int bytes = 0;
    if (VEXAMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &bytes) < 0) {
        ERROR_AT("fail to get partition info");
        Fail(run, UPDT_RESULT_FIS_UNREADABLE, 'P');
        return false;
    }
    // An empty directory still gets a real block, so the read below refuses it as unreadable.
    run.fis.reset(static_cast<FIS_DIR_ENTRY *>(std::malloc(bytes > 0 ? static_cast<size_t>(bytes) : 1)));
    if (!run.fis) {
        int err = errno;
        ERROR_AT("malloc fail, errno = %d, %s", err, strerror(err));
        Fail(run, UPDT_RESULT_FIS_ALLOC, 'P');
        return false;
    }
    int count = VEXAMTDGetPartitionInfo(gszDevMtdPartition, run.fis.get(), bytes, &bytes);
    if (count < 0) {
        ERROR_AT("fail to get partition info");
        Fail(run, UPDT_RESULT_FIS_UNREADABLE, 'P');
        return false;
    }
    run.fisCount = count;
    ERROR_AT("number of partitions = [%d]", count);
    for (int i = 0; i < count; ++i) {
        const FIS_DIR_ENTRY &e = run.fis.get()[i];
        // A name that fills its 16 bytes has no terminator of its own.
        ERROR_AT("[%.*s]  0x%08X  0x%08X  0x%08X\n", static_cast<int>(sizeof e.name), e.name, e.flash_base, e.size,
                 e.data_length);
    }

    if (NamesCollide(run.fis.get(), count)) {
        Fail(run, UPDT_RESULT_FIS_UNREADABLE, 'P');
        return false;
    }

    Progress(run, 'P', emmc ? 60 : 10);
    if (UPDTInitPatchInfo(run.fis.get(), count) < 0) {
        ERROR_AT("fail to initialize patch info ");
        Fail(run, UPDT_RESULT_PATCH_SETUP, 'P');
        return false;
    }
    Progress(run, 'P', emmc ? 70 : 20);
    if (!gGroupUpdate && UPDTBackupOldPartition(run.fis.get(), count) < 0) {
        ERROR_AT("fail to backup old patch info ");
        Fail(run, UPDT_RESULT_BACKUP, 'P');
        return false;
    }
    Progress(run, 'P', emmc ? 80 : 60);
    if (UPDTDoPatch(run.fis.get(), count) < 0) {
        ERROR_AT("fail to patch new binaries!!");
        run.flashSkipped = false;
        Fail(run, UPDT_RESULT_FLASH_WRITE, 'P');
        return false;
    }
    Progress(run, 'P', 100);
    run.result = UPDT_RESULT_OK;
    run.flashSkipped = false;
    ERROR_AT("==== Finish flash update ====");
    return true;
}

// Undoes what the run wrote once the boot storage was rewritten: eMMC images, MTD partitions
// with their FIS entries, then the files placed on the volume. False when the MTD partitions
// were not all restored.
bool RollBack(RunState &run)
{
    if (gSupportEmmcBoot) {
        // Restoring into the bare mount point would not reach the boot storage.
        if (MountBootPartition()) {
            VEXABootRestorePatch(grgEmmcPatchInfo, gEmmcPatchCount);
        } else {
            ERROR_AT("boot partition [%s] is not mounted on [%s], images not restored", kBootDevice, kBootMount);
        }
        UPDTUmount(kBootMount);
    }
    const bool restored = UPDTRollBack(run.fis.get(), run.fisCount) == 0;
    if (!restored) {
        ERROR_AT("UPDTRollBack() fail");
    }
    UPDTRemoveUpgradeFiles();
    return restored;
}

// The backup goes only once the flash holds a complete verified set: this run's write with the
// run completed, or a complete rollback. flashWritten: the run completed after writing the flash.
void RemoveMtdBackup(bool flashWritten, bool restored)
{
    char path[4096];
    char marker[4096];
    if (!JoinPath(path, gszPatchDir, "b@ckup") || !JoinPath(marker, path, UPDT_MTD_BACKUP_MARKER)) {
        ERROR_AT("fail to remove %s/%s [%d]", gszPatchDir, "b@ckup", -1);
        return;
    }
    // A rollback that did not complete leaves the flash torn, and an interrupted earlier run's
    // flash is torn until a write completes: the backup is the only good copy.
    if (!restored || (!flashWritten && access(marker, F_OK) == 0)) {
        ERROR_AT("flash not restored, %s kept for the next run", path);
        return;
    }
    // The marker first: a backup left half removed must never be taken for the only good copy.
    if (unlink(marker) != 0 && errno != ENOENT) {
        int err = errno;
        ERROR_AT("fail to remove %s, errno = %d, %s", marker, err, strerror(err));
    }
    int rc = VLIBCProcExec("/bin/rm", "-rf", path, nullptr, nullptr);
    if (rc != 0) {
        ERROR_AT("fail to remove %s [%d]", path, rc);
    }
}

// Steps from the patch directory to the removal of the MTD backup; the result and the phase
// letter are left in run.
void RunSteps(RunState &run, const char *szArgv0)
{
    // A recover patch an interrupted run set aside for room goes back first, whatever this run does.
    UPDTRecoverPatchFinish();
    if (!FindPatchDir(szArgv0)) {
        Fail(run, UPDT_RESULT_CHDIR, 'A');
        return;
    }
    // The path as given, before the chdir follows it: a link another user planted on the way
    // (at "upd@te" in sticky /tmp, say) would choose which directory is installed.
    if (VLIBCFilePathLinksFollowable(gszPatchDir) != 0) {
        ERROR_AT("refused the patch: a link on the way to %s may not be followed", gszPatchDir);
        Fail(run, UPDT_RESULT_PATCH_OWNER, 'A');
        return;
    }
    if (!EnterPatchDir()) {
        Fail(run, UPDT_RESULT_CHDIR, 'A');
        return;
    }
    // Root installs nothing that another user could have put in place or changed.
    if (UPDTCheckPatchOwner() != 0) {
        Fail(run, UPDT_RESULT_PATCH_OWNER, 'A');
        return;
    }
    if (!Analyze(run)) {
        return;
    }

    char flagPath[4096];
    if (!JoinPath(flagPath, gszPatchDir, "noflashupdate")) {
        Fail(run, UPDT_RESULT_CHDIR, 'A');
        return;
    }
    if (access(flagPath, F_OK) == 0) {
        if (!FinishRollBackWithoutFlashUpdate(run) || !FinishInterruptedBootUpdate(run, false)) {
            return;
        }
        ERROR_AT("==== Skip flash update ====");
        run.flashSkipped = true;
        run.fis.reset();
        run.fisCount = 0;
    } else {
        if (!SetUpFlashUpdate(run)) {
            return;
        }
        if (gSupportEmmcBoot && !PatchEmmc(run)) {
            return;
        }
        if (!PatchMtd(run) && run.result != UPDT_RESULT_FLASH_WRITE) {
            return;
        }
    }

    if (run.result == UPDT_RESULT_OK) {
        Progress(run, 'C', 0);
        if (!gGroupUpdate && !run.options.fSmallUpdate) {
            int rc = UPDTPostAction(&run.patch, run.options.fAlwaysDecompress);
            if (rc != 0) {
                Fail(run, rc, 'C');
            }
        }
    }

    if (run.result == UPDT_RESULT_OK) {
        Progress(run, 'C', 100);
        ERROR_AT("==== Finish updater post-action ====");
        Progress(run, run.options.fFinalLetterS ? 'S' : 'R', 0);
        ERROR_AT("%s", kCongratulations);
        UPDTLogWrite(kCongratulations);
    }
    bool restored = true;
    if (run.result != UPDT_RESULT_OK && !run.flashSkipped && !gGroupUpdate) {
        restored = RollBack(run);
    }
    RemoveMtdBackup(run.result == UPDT_RESULT_OK && !run.flashSkipped, restored);
}

// Releases what the run holds and returns to the directory it started in.
void CommonExit(RunState &run, int savedDir)
{
    if (syscall(kSysMtdDriverBuffer, 0) != 0) {
        int err = errno;
        ERROR_AT("fail to malloc mtd driver buffer, error = %d, %s", err, strerror(err));
        if (err != ENOSYS) {
            SetRebootMessage();
            run.result = UPDT_RESULT_MTD_BUFFER;
        }
    }
    run.fis.reset();
    if (fchdir(savedDir) != 0) {
        int err = errno;
        ERROR_AT("fail to return to the start directory, errno = %d, %s", err, strerror(err));
        run.result = UPDT_RESULT_CWD_RETURN;
    }
    close(savedDir);
}

int FailureEpilogue(const RunState &run)
{
    char build[16] = {};
    if (VLIBCFileGetKeyValue("/etc.defaults/VERSION", "buildnumber", build, sizeof build, 0) <= 0) {
        ERROR_AT("Failed to get build number " VLIBC_ERROR_FMT, VLIBC_ERROR_ARGS);
    } else if (std::strcmp(build, "7135") == 0) {
        ERROR_AT("Start reset reason for v.%s ", build);
        UPDTResetCustomList();
    } else {
        ERROR_AT("No need to reset reason for v.%s ", build);
    }

    char line[64];
    std::snprintf(line, sizeof line, "Failed to accomplish the update! (errno = %d)", run.result);
    ERROR_AT("%s", line);
    UPDTLogWrite(line);
    UPDTSetProgress(run.letter, -run.result);
    return run.result;
}

}  // namespace

int UPDTUpgradeRun(const char *szArgv0, const UPDT_OPTIONS *pOptions)
{
    RunState run;
    if (pOptions != nullptr) {
        run.options = *pOptions;
    }

    int savedDir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (savedDir < 0) {
        int err = errno;
        ERROR_AT("fail to open current directory. errno=%d, %s", err, strerror(err));
        Fail(run, UPDT_RESULT_CWD_OPEN, 'A');
        return FailureEpilogue(run);
    }

    RunSteps(run, szArgv0);
    CommonExit(run, savedDir);

    if (run.result == UPDT_RESULT_OK) {
        UPDTSetProgress(run.letter, 0);
        return UPDT_RESULT_OK;
    }
    return FailureEpilogue(run);
}
