#pragma once
#include "vlibc/tmp_names.h"
// Yes/no questions about the model, answered from the capability file, and the serial-line set-up.

inline constexpr const char *VLIBC_CONF_FILE = "/etc.defaults/vexainfo.conf";
inline constexpr const char *VLIBC_DUALHEAD_MARKER = VLIBC_TMP_DUALHEAD_MARKER;
inline constexpr const char *VLIBC_NOT_DUALHEAD_MARKER = VLIBC_TMP_NOT_DUALHEAD_MARKER;

// Cached answers: computed at the first question of the process.
extern int gSupportRaidCached;
extern int gSupportRaid;
extern int gSupportUart2Cached;
extern int gSupportUart2;
extern int gUsbkelpCached;
extern int gUsbkelp;
extern int gSupportDualHead;  // -1 until asked

int VLIBCConfKeyIsYes(const char *szKey);
int VLIBCConfSupportRaid();
int VLIBCConfSupportUart2();
int VLIBCConfIsUsbkelp();
int VLIBCConfSupportDualHead();
int VLIBCUartSetup(int fd);
