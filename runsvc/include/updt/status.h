#pragma once
// Status files that the user interface reads, the update log, and the shell command runner.

inline constexpr const char *UPDT_PROGRESS_FILE = "/tmp/update.progress";
inline constexpr const char *UPDT_MESSAGE_FILE = "/tmp/update.message";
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
void UPDTLogWrite(const char *szMessage);
int UPDTExecute(const char *szCommand);
