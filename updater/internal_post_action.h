#pragma once
// Shared by the steps of the post-action: the steps themselves, the list name, bounded
// formatting and a line buffer.
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "updt/version.h"

inline constexpr char UPDT_CKSUM_LIST[] = "checksum.vexa";

// Bounded formatting: false when the text does not fit.
template <std::size_t N>
__attribute__((format(printf, 2, 3))) bool UPDTFormat(char (&buffer)[N], const char *szFormat, ...)
{
    va_list args;
    va_start(args, szFormat);
    const int n = vsnprintf(buffer, N, szFormat, args);
    va_end(args);
    return n >= 0 && static_cast<std::size_t>(n) < N;
}

// A new recover patch built by this run beside the earlier one, until the placement's result is
// known.
struct UPDTRecoverSwap {
    bool fPending = false;        // the new recover patch waits complete, the system partition mounted
    bool fEarlierAside = false;   // the earlier one was set aside on the upgrade volume, for room
    bool fParentMade = false;     // the run made "/.vexa" itself
};

// Builds a new recover patch of the patch's own system files with their list lines beside
// "/.vexa/patch" of the system partition; false when it was not built (the partition is then
// unmounted). On success the partition stays mounted and *pSwap says what UPDTRecoverPatchSettle
// finishes.
bool UPDTRecoverPatch(UPDTRecoverSwap *pSwap);

// Once the placement's result is known: fKeepNew puts the new recover patch in the place of the
// earlier one, otherwise the new one is removed and the earlier one stays. Unmounts the system
// partition. False when fKeepNew and the new one could not be put in place (the earlier one then
// stays); true without a swap.
bool UPDTRecoverPatchSettle(const UPDTRecoverSwap *pSwap, bool fKeepNew);

// Puts "hda1.tgz" on the upgrade volume, decompressed or moved, with its checksum line. True
// also when the patch holds no archive. alwaysDecompress: -x.
bool UPDTPlaceRootArchive(const UPDT_PATCH_VERSION &patch, int alwaysDecompress);

// Writes the one checksum line of szFile into "checksum.vexa" beside it.
bool UPDTWriteArchiveChecksum(const char *szFile);

// Moves the patch's packages, index database and image archive onto the upgrade volume;
// failures are logged only.
void UPDTMovePackages();

// What stands at a name where the post-action places an item, once it was cleared.
enum class UPDTClearResult {
    kClear,       // nothing stands there now
    kMountPoint,  // a file system is mounted there: left alone
    kFailed,      // something stands there still
};

// Clears szName in szDir for an item the run places there, or removes there, without following a
// link or entering another file system: a link is removed (never what it names), an empty
// directory is removed, a regular file is removed when fFileIsPlaced (what runs leave at an
// archive's name), and anything else steps aside to the first free "<name>.old", "<name>.old.1"
// ... beside it and stays there. A mount point is left alone.
UPDTClearResult UPDTClearPlacedName(const char *szDir, const char *szName, bool fFileIsPlaced);

// Clears szName on the upgrade volume for szItem, as UPDTClearPlacedName does; a mount point there
// is told in the system log and the update log ("... is not <szVerbed> there"). True when clear.
bool UPDTClearVolumeNameFor(const char *szName, bool fFileIsPlaced, const char *szItem, const char *szVerbed);

// Whether an item of the packages step (its name in the patch, and its path) may be moved onto
// the volume: "packages" must be a directory and every archive a regular file; anything else is
// refused (logged), so that nothing on the volume later blocks whoever reads it.
bool UPDTPackageItemIsTakeable(const char *szName, const char *szPath);
