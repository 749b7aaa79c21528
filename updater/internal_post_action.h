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

// A line buffer of getline/getdelim, freed with its scope.
struct UPDTLineBuffer {
    char *p = nullptr;
    std::size_t capacity = 0;
    UPDTLineBuffer() = default;
    UPDTLineBuffer(const UPDTLineBuffer &) = delete;
    UPDTLineBuffer &operator=(const UPDTLineBuffer &) = delete;
    ~UPDTLineBuffer() { std::free(p); }
};

// Saves the patch's own system files with their list lines under "/.vexa/patch" of the system
// partition; false when the recover patch was not written.
bool UPDTRecoverPatch();

// Puts "hda1.tgz" on the upgrade volume, decompressed or moved, with its checksum line. True
// also when the patch holds no archive. alwaysDecompress: -x.
bool UPDTPlaceRootArchive(const UPDT_PATCH_VERSION &patch, int alwaysDecompress);

// Writes the one checksum line of szFile into "checksum.vexa" beside it.
bool UPDTWriteArchiveChecksum(const char *szFile);

// Moves the patch's packages, index database and image archive onto the upgrade volume;
// failures are logged only.
void UPDTMovePackages();

// Whether an item of the packages step (its name in the patch, and its path) may be moved onto
// the volume: "packages" must be a directory and every archive a regular file; anything else is
// refused (logged), so that nothing on the volume later blocks whoever reads it.
bool UPDTPackageItemIsTakeable(const char *szName, const char *szPath);
