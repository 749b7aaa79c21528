#pragma once
// Helpers shared by the units of the second flash variant.
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "msys_patch.h"

// Units of 16 KB that hold a byte count, rounded up; computed in 64 bits so that no size wraps.
inline uint64_t UPDTMSysUnitsOf(uint64_t bytes)
{
    return (bytes + UPDT_MSYS_UNIT_SIZE - 1) / UPDT_MSYS_UNIT_SIZE;
}

// The patch table's rows cannot be walked with the records given: too many rows in use, or fewer
// records than rows (the records are read by the row's index).
bool UPDTMSysRowsUnusable(int count);

// "<patch directory>/<file>", or the file relative to the working directory when no patch
// directory is set. False when it does not fit.
bool UPDTMSysImagePath(char *szPath, size_t size, const char *szFile);
// "<patch directory>/b@ckup/mtd_<record name>". False when it does not fit.
bool UPDTMSysBackupPath(char *szPath, size_t size, const FIS_DIR_ENTRY &record);

// A backup (st from stat) holds its whole partition as it was: a file of the record's size.
// Anything less would leave the rest of the partition as the update left it when written back.
inline bool UPDTMSysBackupIsWhole(const struct stat &st, const FIS_DIR_ENTRY &record)
{
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == record.size;
}

// The whole source, for UPDTMSysCopyToPartition.
inline constexpr int64_t UPDT_MSYS_COPY_ALL = -1;

// Copies a file onto "/dev/mtd<partition>" with "/bin/dd ... bs=16384", run from an argument list
// (never through a shell: the paths come from the patch directory); blocks >= 0 limits the copy
// to that many 16 KB blocks, UPDT_MSYS_COPY_ALL copies the whole file. szCommand is the same
// command as one line, for the log. 0 when dd exited with status 0; -1 otherwise, logged.
int UPDTMSysCopyToPartition(const char *szCommand, const char *szSource, int partition, int64_t blocks);
