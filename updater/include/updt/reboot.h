#pragma once
// The takeover of the reboot command and the next power-on after a reboot turned
// into a power-off. Nothing in the upgrade run calls these; they stand ready for a caller.

inline constexpr const char *UPDT_REBOOT_COMMAND = "/sbin/reboot";
inline constexpr const char *UPDT_POWEROFF_COMMAND = "/sbin/poweroff";
inline constexpr const char *UPDT_HALT_COMMAND = "/sbin/halt";
inline constexpr const char *UPDT_EVMOND_PID_FILE = "/var/run/evmond.pid";

// Puts the file "updater" of the current directory in the place of "/sbin/reboot",
// keeping the old command as "/sbin/reboot.bak" (on a system with "/initrd"
// "/sbin/poweroff" and "/sbin/halt" become copies of the old command). 0, -1, or
// the exit code of the copy that failed; a failure puts the old command back.
int UPDTReplaceReboot();
// Puts "/sbin/reboot.bak" back as "/sbin/reboot" (with "/initrd": "/sbin/poweroff"
// and "/sbin/halt" become links to it). 0, -1, or the exit code of the failed link.
int UPDTRestoreReboot();
// For a program started as "reboot": programs the power-on a few minutes ahead
// and powers off. -1 for a null name, 1 for another name, else 0.
int UPDTRebootByPowerOff(const char *szArgv0);
// Programs a power-on one (two with "/initrd") minutes ahead: 0, or -1.
int UPDTSetNextPowerOn();
