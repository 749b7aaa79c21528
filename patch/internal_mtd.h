#pragma once
// Helpers shared by the units of the MTD flash patch.
#include "vlibc/scoped.h"
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <string_view>
#include <vector>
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

// The marker UPDT_MTD_BACKUP_MARKER of a backup directory szDir ("<patch directory>/b@ckup";
// internal_mtd_marker.cpp).
// Belongs: Kept when it is there and the FIS directory still reads as what the interrupted update
// it stands for could have left (as backed up or as the patch's directory image, with entries it
// or its rollback give, erased, or cut short in a rewrite); a stale marker is logged under
// szCaller with the reason and removed with the record naming szDir (None, as when there is none);
// Unsure (logged) when the marker, the directory's backup or the directory itself exists but
// cannot be read or understood: then nothing may be written from the backup nor the backup replaced.
// Set: in the run's own backup directory, records the directory as backed up and, with plan, the
// patch's directory image (when the directory's partition is written) and the entries the patch
// table gives the rows to be written (adding to a marker of the same backup); written after the
// backup files are synced and after the record that names the directory, to a temporary file that
// is synced and renamed over the marker, so that a power cut never finds the marker beside an
// incomplete backup, nor a marker cut short. False when a marker there cannot be read: what it
// records is never dropped.
// Clear: the marker of szDir removed and the removal synced, then the record when it names szDir;
// false when the marker could not be removed.
// All log their failures under szCaller.
enum class UPDTMtdMarkerState { None, Kept, Unsure };
bool UPDTMtdMarkerPresent();
UPDTMtdMarkerState UPDTMtdMarkerBelongs(const char *szCaller, const char *szDir);
bool UPDTMtdMarkerSet(const char *szCaller, bool plan);
bool UPDTMtdMarkerClear(const char *szCaller, const char *szDir);

// The run's own backup directory, "<gszPatchDir>/b@ckup"; false when the path does not fit.
bool UPDTMtdOwnBackupDir(char (&szDir)[256]);

// Whether the bytes of the directory's partition hold a directory a run can go on from: records
// up to an erased one inside the partition, and a record for every row of the patch table.
bool UPDTMtdDirectoryValid(const std::vector<uint8_t> &bytes);

// The backup file of the directory's partition in szDir: "mtd_" and the name its record had,
// which may differ in case from the name the device is known by. False (logged) when none.
bool UPDTMtdDirectoryBackupPath(const char *szCaller, const char *szDir, char (&szPath)[256]);

// The record of an interrupted flash update at a fixed place on the root file system
// (internal_mtd_record.cpp): it names the backup directory, so that every run finds it, whatever
// its patch directory. Read: 1 with the directory, 0 when there is none, -1 (logged) when
// something there is not the run's own record (then it is left as it is). Write: replaced whole
// (temporary, synced, renamed, directory synced). Drop: removed when it names szDir (any when null).
int UPDTMtdRecordRead(const char *szCaller, char (&szDir)[256]);
bool UPDTMtdRecordWrite(const char *szCaller, const char *szDir);
bool UPDTMtdRecordDrop(const char *szCaller, const char *szDir);

// A directory the run may trust (a backup to restore from, the record's): root's, writable by
// nobody else, reached without a link. Its descriptor; -1 with errno ENOENT (not logged) when
// nothing is there, else -1 logged.
int UPDTMtdPrivateDirOpen(const char *szCaller, const char *szDir);
// A backup file of that directory, opened without following a link or blocking and judged on its
// descriptor: a regular file of root's holding size bytes. -1 (logged) otherwise.
int UPDTMtdBackupFileOpen(const char *szCaller, int dirFd, const char *szName, uint64_t size);
// Puts one partition back from the backup file szName of szDir (open at dirFd): its old placement
// (old), then unless it already reads as its backup, erase, copy and read-back; up to three
// attempts. The directory entry is the caller's. 0 / -1 (logged).
int UPDTMtdRestorePartition(const char *szCaller, const char *szDevice, const FIS_DIR_ENTRY &old, const char *szDir,
                            int dirFd, const char *szName);

// An open descriptor, closed on scope exit with errno kept.
using UPDTMtdFd = vlibc::UniqueFd;
