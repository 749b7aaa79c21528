#pragma once
// The run's copy of the FIS directory, and the rewrite of one entry that never leaves the
// directory lost: the driver's request erases the directory's blocks before it programs them, so
// a request that fails part-way is mended by writing the whole directory back from the copy.
#include <cstdint>
#include <vector>

#include "mtd_patch.h"

// Reads the directory of gszDevMtdPartition as the run's copy, before the run changes anything.
// False (logged, no copy) when it holds no readable directory.
bool UPDTMtdDirectoryRead(const char *szCaller);

// Gives the named entry the placement and length of entry: the driver's request, tried up to
// three times; one that failed after changing the directory is followed by the whole directory
// written back from the copy with the entry. 0 / -1.
int UPDTMtdFisEntryWrite(const char *szCaller, const VEXA_MTD_FIS_ENTRY &entry);

// Erases the directory's partition from its start over blocks.size() bytes, programs blocks and
// reads them back. False (logged) when any of it fails.
bool UPDTMtdDirectoryWriteWhole(const char *szCaller, const std::vector<uint8_t> &blocks);
