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
#include "updt/record.h"

// The largest partition a backup, a record or a read of the whole partition is taken for.
inline constexpr size_t UPDT_MTD_PARTITION_MAX = 64 * 1024 * 1024;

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
// table gives the rows to be written; written after the backup files are synced and after the
// record that names the directory, to a temporary file that is synced and renamed over the marker,
// so that a power cut never finds the marker beside an incomplete backup, nor a marker cut short.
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
// That file's bytes: 1 when they hold a whole directory, 0 when there is no such file, -1 (logged)
// when it cannot be read or holds none.
int UPDTMtdDirectoryBackupRead(const char *szCaller, const char *szDir, std::vector<uint8_t> &bytes);

// The record of an interrupted flash update at a fixed place on the root file system
// (internal_mtd_record.cpp), so that every run finds it, whatever its patch directory. It names
// the backup directory and holds what the run found there: one item for each record of the FIS
// directory (its partition's name, place, size and the digest of its backup file) and the
// directory's records themselves. Read: 1 with the record, 0 when there is none, -1 (logged) when
// something there is not the run's own record (then it is left as it is). Write: made from the
// backup in szDir and replaced whole (temporary, synced, renamed, directory synced). Drop: removed
// when it names szDir (any when null).
int UPDTMtdRecordRead(const char *szCaller, UPDT_RECORD &record);
bool UPDTMtdRecordWrite(const char *szCaller, const char *szDir);
bool UPDTMtdRecordDrop(const char *szCaller, const char *szDir);

// The one restore path of the flash (internal_mtd_restore.cpp), for a run's own rollback and for
// the finishing of an interrupted one: every file of the backup in szDir (open at dirFd) is judged
// first (root's regular files of the partitions' sizes and, where record holds digests, each
// reading as the one its run recorded); then, unless judgeOnly, every partition that does not read
// back as its backup is put back at its old place, then the directory's partition whole, and the
// marker and the record go last. False (logged under szCaller) when a file is not as judged, or
// when anything could not be put back: the marker and the backup stay. A partition that cannot be
// put back does not stop the others.
bool UPDTMtdRestoreBackup(const char *szCaller, const char *szDir, int dirFd, const UPDT_RECORD *record,
                          bool judgeOnly = false);

// Writes the directory's partition whole with directory unless it already reads so, up to three
// attempts, each read back; szFrom names where the bytes come from, for the log. False (logged).
bool UPDTMtdDirectoryPutBack(const char *szCaller, const std::vector<uint8_t> &directory, const char *szFrom);

// Set by UPDTFinishRollBack when the backup of an interrupted update is gone and this run goes on
// because it rewrites every partition that differs from the set the record holds: that backup
// directory, whose record stays until this run's write is verified; else null. Such a run takes
// no backup (the flash holds no complete set to go back to), so it has no rollback either.
const char *UPDTMtdUnresolved();
// Whether the partition szPart is one of those that differ (case ignored); false when no such
// run goes on.
bool UPDTMtdUnresolvedDiffers(const char *szPart);

// An open descriptor, closed on scope exit with errno kept.
using UPDTMtdFd = vlibc::UniqueFd;
