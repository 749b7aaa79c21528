// The takeover of the reboot command, and a reboot turned into a power-off with
// the next power-on programmed in the hardware-control driver.
#include "updt/reboot.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "vexa/external.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

namespace {

constexpr const char *kInitrd = "/initrd";
constexpr size_t kPathMax = 4096;

bool HasInitrd()
{
    return access(kInitrd, F_OK) == 0;
}

// "/sbin/reboot.bak"; the names are fixed, so it always fits.
const char *BackupPath()
{
    static char szBackup[kPathMax];
    std::snprintf(szBackup, sizeof szBackup, "%s.bak", UPDT_REBOOT_COMMAND);
    return szBackup;
}

// Runs a fixed command through the shell: its exit code as a shell reports it
// (a copy killed half-way has not succeeded).
int RunCommand(const char *szFormat, const char *szArg1, const char *szArg2)
{
    char szCommand[kPathMax];
    const int n = std::snprintf(szCommand, sizeof szCommand, szFormat, szArg1, szArg2);
    if (n < 0 || static_cast<size_t>(n) >= sizeof szCommand)
        return 255;
    return VLIBCProcExitCode(std::system(szCommand));
}

bool Missing(const char *szPath)
{
    struct stat st {};
    return lstat(szPath, &st) != 0 && errno == ENOENT;
}

// A failed takeover must never leave the system without its reboot command: the
// old command goes back in place (over any partial copy), and a poweroff or halt
// that was already removed comes back as a link to it, as a restore makes them.
void UndoReplace(bool fPoweroffRemoved, bool fHaltRemoved)
{
    if (rename(BackupPath(), UPDT_REBOOT_COMMAND) != 0) {
        const int error = errno;
        ERROR_AT("failed to put back %s as %s (errno %d).", BackupPath(), UPDT_REBOOT_COMMAND, error);
    }
    const struct {
        bool removed;
        const char *szPath;
    } kLinks[] = {{fPoweroffRemoved, UPDT_POWEROFF_COMMAND}, {fHaltRemoved, UPDT_HALT_COMMAND}};
    for (const auto &link : kLinks) {
        if (!link.removed)
            continue;
        if ((unlink(link.szPath) != 0 && errno != ENOENT) || symlink(UPDT_REBOOT_COMMAND, link.szPath) != 0) {
            const int error = errno;
            ERROR_AT("failed to put back %s (errno %d).", link.szPath, error);
        }
    }
}

// True when both paths are regular files with the same bytes.
bool SameContent(const char *szPathA, const char *szPathB)
{
    const int fdA = open(szPathA, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const int fdB = open(szPathB, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    bool same = fdA >= 0 && fdB >= 0;
    struct stat stA {}, stB {};
    same = same && fstat(fdA, &stA) == 0 && fstat(fdB, &stB) == 0 && S_ISREG(stA.st_mode) && S_ISREG(stB.st_mode) &&
           stA.st_size == stB.st_size;
    char bufA[8192], bufB[8192];
    while (same) {
        const ssize_t nA = read(fdA, bufA, sizeof bufA);
        if (nA <= 0) {
            same = nA == 0;
            break;
        }
        ssize_t nB = 0;
        while (nB < nA) {
            const ssize_t n = read(fdB, bufB + nB, static_cast<size_t>(nA - nB));
            if (n <= 0)
                break;
            nB += n;
        }
        same = nB == nA && std::memcmp(bufA, bufB, static_cast<size_t>(nA)) == 0;
    }
    const int savedErrno = errno;
    if (fdA >= 0)
        close(fdA);
    if (fdB >= 0)
        close(fdB);
    errno = savedErrno;
    return same;
}

}  // namespace

int UPDTReplaceReboot()
{
    // The backup is the only copy of the original command: a takeover already in place is left
    // as it is, never taken again over it. A backup beside a reboot command that is not the
    // updater's copy (left by an interrupted run, or unknown) is neither overwritten nor
    // reported as a takeover.
    struct stat st {};
    if (lstat(BackupPath(), &st) == 0) {
        if (!SameContent(UPDT_REBOOT_COMMAND, "updater")) {
            ERROR_AT("backup %s exists but %s is not the updater's copy: nothing replaced.", BackupPath(),
                     UPDT_REBOOT_COMMAND);
            return -1;
        }
        ERROR_AT("reboot already replaced, backup %s kept.", BackupPath());
        return 0;
    }
    if (errno != ENOENT) {
        const int error = errno;
        ERROR_AT("failed to look for %s (errno %d).", BackupPath(), error);
        return -1;
    }
    if (rename(UPDT_REBOOT_COMMAND, BackupPath()) != 0) {
        ERROR_AT("failed to backup reboot binary.");
        return -1;
    }
    if (HasInitrd()) {
        if (unlink(UPDT_POWEROFF_COMMAND) != 0) {
            ERROR_AT("failed to remove original poweroff.");
            UndoReplace(false, false);
            return -1;
        }
        if (unlink(UPDT_HALT_COMMAND) != 0) {
            ERROR_AT("failed to remove original halt.");
            UndoReplace(true, false);
            return -1;
        }
        int code = RunCommand("/bin/cp -af %s.bak %s", UPDT_REBOOT_COMMAND, UPDT_POWEROFF_COMMAND);
        if (code != 0) {
            ERROR_AT("failed to create new poweroff.");
            UndoReplace(true, true);
            return code;
        }
        code = RunCommand("/bin/cp -af %s.bak %s", UPDT_REBOOT_COMMAND, UPDT_HALT_COMMAND);
        if (code != 0) {
            ERROR_AT("failed to create new halt.");
            UndoReplace(true, true);
            return code;
        }
    }
    const int code = RunCommand("/bin/cp -af %s %s", "updater", UPDT_REBOOT_COMMAND);
    if (code != 0) {
        ERROR_AT("failed to create new reboot.");
        // poweroff and halt are working copies of the old command by now: only
        // the reboot command needs putting back.
        UndoReplace(false, false);
    }
    return code;
}

int UPDTRestoreReboot()
{
    if (access(BackupPath(), F_OK) != 0) {
        ERROR_AT("backup file does not exist.");
        return -1;
    }
    // One rename replaces the takeover's command: at no moment is there no reboot
    // command, and a missing one is restored too.
    if (rename(BackupPath(), UPDT_REBOOT_COMMAND) != 0) {
        ERROR_AT("failed to restore reboot binary.");
        return -1;
    }
    if (!HasInitrd())
        return 0;
    if (unlink(UPDT_POWEROFF_COMMAND) != 0 && !Missing(UPDT_POWEROFF_COMMAND)) {
        ERROR_AT("failed to remove replaced poweroff.");
        return -1;
    }
    if (unlink(UPDT_HALT_COMMAND) != 0 && !Missing(UPDT_HALT_COMMAND)) {
        ERROR_AT("failed to remove replaced halt.");
        return -1;
    }
    int code = RunCommand("/bin/ln -s %s %s", UPDT_REBOOT_COMMAND, UPDT_POWEROFF_COMMAND);
    if (code != 0) {
        ERROR_AT("failed to restore poweroff.");
        return code;
    }
    code = RunCommand("/bin/ln -s %s %s", UPDT_REBOOT_COMMAND, UPDT_HALT_COMMAND);
    if (code != 0)
        ERROR_AT("failed to restore halt.");
    return code;
}

int UPDTRebootByPowerOff(const char *szArgv0)
{
    if (szArgv0 == nullptr) {
        ERROR_AT("Invalid parameter.");
        return -1;
    }
    const char *szSlash = std::strrchr(szArgv0, '/');
    const char *szName = szSlash != nullptr ? szSlash + 1 : szArgv0;
    if (std::strcmp(szName, "reboot") != 0)
        return 1;
    // Without the power-on programmed, powering off would leave the machine off.
    if (UPDTSetNextPowerOn() != 0)
        return 0;
    (void)std::system(UPDT_POWEROFF_COMMAND);
    return 0;
}

namespace {

// The daemon that also talks to the hardware-control driver gets up to five
// seconds to end before it is killed.
void WaitForEvmond()
{
    const int pid = VLIBCProcReadPidFile(UPDT_EVMOND_PID_FILE);
    if (pid <= 0)
        return;
    for (int countDown = 5; countDown > 0; --countDown) {
        if (!VLIBCProcAlive(pid))
            return;
        ERROR_AT("Waiting for evmond terminatation --- %d", countDown);
        sleep(1);
    }
    ERROR_AT("Send SIGKILL to Evmond");
    (void)kill(pid, SIGKILL);
    sleep(3);
}

// Seconds, minutes and hours now: from the driver's clock, or on a system with
// "/initrd" from the local time. false when the driver cannot be asked.
bool CurrentTime(bool fInitrd, int &sec, int &min, int &hour)
{
    if (fInitrd) {
        // localtime_r alone may keep a zone read earlier in the process.
        tzset();
        const time_t now = time(nullptr);
        tm local{};
        if (localtime_r(&now, &local) == nullptr)
            return false;
        sec = local.tm_sec;
        min = local.tm_min;
        hour = local.tm_hour;
        return true;
    }
    const int fd = open(VEXA_BIOS_DEVICE, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        ERROR_AT("Failed to get device.");
        return false;
    }
    VEXA_HW_CLOCK clock{};
    if (ioctl(fd, VEXA_BIOS_GET_CLOCK, &clock) < 0) {
        ERROR_AT("Failed to get current time.");
        close(fd);
        return false;
    }
    close(fd);
    sec = clock.sec;
    min = clock.min;
    hour = clock.hour;
    return true;
}

}  // namespace

int UPDTSetNextPowerOn()
{
    WaitForEvmond();
    const bool fInitrd = HasInitrd();
    int sec = 0;
    int min = 0;
    int hour = 0;
    if (!CurrentTime(fInitrd, sec, min, hour))
        return -1;

    // No day carry: the entry applies to every weekday.
    uint8_t targetMinute = static_cast<uint8_t>(min + (fInitrd ? 2 : 1));
    uint8_t targetHour = static_cast<uint8_t>(hour);
    if (sec > 29)
        ++targetMinute;
    if (targetMinute > 59) {
        targetMinute = static_cast<uint8_t>(targetMinute - 60);
        ++targetHour;
    }
    if (targetHour > 23)
        targetHour = static_cast<uint8_t>(targetHour - 24);

    VEXA_POWER_SCHEDULE schedule{};
    schedule.count = 1;
    schedule.enabled = 1;
    schedule.entries[0] = {targetMinute, targetHour, 0x7f};
    if (VEXAExternalAutoPowerOnHWSet(&schedule) < 0) {
        ERROR_AT("Failed to set next power-on. please do it manually.");
        return -1;
    }
    return 0;
}
