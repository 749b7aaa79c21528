#pragma once
#include "vlibc/tmp_names.h"
// Status files that the user interface reads, the update log, and the shell command runner.

inline constexpr const char *UPDT_PROGRESS_FILE = VLIBC_TMP_PROGRESS_FILE;
inline constexpr const char *UPDT_MESSAGE_FILE = VLIBC_TMP_MESSAGE_FILE;
inline constexpr const char *UPDT_LOG_FILE = "/var/log/vexaupdate.log";

// Results of UPDTWriteFileLocked.
enum : int {
  UPDT_WRITE_OK = 0,
  UPDT_WRITE_OPEN_FAILED = -1,
  UPDT_WRITE_LOCK_FAILED = -2,
  UPDT_WRITE_FAILED = -3,
};

int UPDTWriteFileLocked(const char *szPath, const char *szText, int retry);
int UPDTSetProgress(int letter, int value);
int UPDTSetMessage(const char *szKey, const char *szText);
// Sets a key of a key-value file (VLIBCFileSetKeyValue's arguments) that the user interface reads:
// the message and pre-check result files by their rule in vlibc/tmp_names.h, any other path as
// VLIBCFileSetKeyValue does. 1, or -1 with the last-error record set by the failing step.
// Clears a status file's name before a run writes it anew, by the same rule: the updater's own
// file is removed, another user's entry moved aside. 0 when the name is free.
int UPDTClearStatusFile(const char *szPath);
int UPDTSetStatusKey(const char *szPath, const char *szKey, const char *szText, const char *szFormat);
void UPDTLogWrite(const char *szMessage);
int UPDTExecute(const char *szCommand);
