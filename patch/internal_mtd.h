#pragma once
// Helpers shared by the units of the MTD flash patch.
#include "vlibc/scoped.h"
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <string_view>
#include <unistd.h>

#include "mtd_patch.h"

// A FIS record's name: its 16 bytes need not hold a terminator.
std::string_view UPDTMtdRecordName(const FIS_DIR_ENTRY &entry);

// Bounded formatting: false (and the buffer emptied) when the text does not fit.
bool UPDTMtdFormat(char *szBuffer, size_t size, const char *szFormat, ...) __attribute__((format(printf, 3, 4)));

// Runs a program with up to three arguments (a null one ends the list) in the current
// directory and waits for it: its exit status, 255 when it cannot start, -1 on failure.
int UPDTMtdExec(const char *szPath, const char *a1, const char *a2 = nullptr, const char *a3 = nullptr);

// Runs a program from an argument list, without a shell, and waits for it; szCommand is the
// same command as one line, for the log. 0 when it exited with status 0, else -1 (logged).
int UPDTMtdRun(const char *szCommand, const char *szPath, const char *a1, const char *a2 = nullptr,
               const char *a3 = nullptr);

// Reads count bytes unless the file ends or fails first (a read a signal interrupted is made
// again): the bytes read, or -1 when a read failed.
ssize_t UPDTMtdReadUpTo(int fd, char *pBuffer, size_t count);

// Writes the flash-write progress: 60 + gProgressDone * 40 / gProgressTotal.
void UPDTMtdProgressReport();

// For its lifetime, UPDTMtdProgressReport writes only a value that differs from the last one
// it wrote (the first one always); the progress file shows the same either way.
class UPDTMtdProgressOnChange {
public:
    UPDTMtdProgressOnChange();
    ~UPDTMtdProgressOnChange();
    UPDTMtdProgressOnChange(const UPDTMtdProgressOnChange &) = delete;
    UPDTMtdProgressOnChange &operator=(const UPDTMtdProgressOnChange &) = delete;
};

// The FIS-entry request for a name (at most 15 characters kept) and a placement.
VEXA_MTD_FIS_ENTRY UPDTMtdFisEntryMake(std::string_view name, uint32_t flashBase, uint32_t size, uint32_t dataLength);

// The marker UPDT_MTD_BACKUP_MARKER of the backup directory. Present: whether the file is there.
// Set: written and synced, after the backup files are synced, so that a power cut after it never
// finds the marker beside an incomplete backup. Clear: removed and the removal synced. Both log
// their failures under szCaller.
bool UPDTMtdMarkerPresent();
bool UPDTMtdMarkerSet(const char *szCaller);
void UPDTMtdMarkerClear(const char *szCaller);

// Set by UPDTBackupOldPartition: the run found the marker and kept the earlier backup, which its
// rollback restores from.
extern bool gUPDTMtdKeptBackup;

// An open descriptor, closed on scope exit with errno kept.
using UPDTMtdFd = vlibc::UniqueFd;
