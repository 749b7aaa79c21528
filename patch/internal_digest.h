#pragma once
// A content digest the markers of an interrupted update record, so a later run can tell whether
// the storage it finds is still what that update could have left. It guards against a stale
// marker, not against a crafted collision: the patch's owner is checked before anything is read.
#include <cstddef>
#include <cstdint>
#include <span>

#include "updt/record.h"

// 64-bit FNV-1a of bytes, continuing from seed (start with UPDT_DIGEST_SEED).
inline constexpr std::uint64_t UPDT_DIGEST_SEED = UPDT_RECORD_DIGEST_SEED;
std::uint64_t UPDTDigestBytes(std::span<const std::byte> bytes, std::uint64_t seed = UPDT_DIGEST_SEED);

// Digest of a whole regular file (never through a symbolic link, never blocking on a FIFO).
// False (errno set) when it cannot be opened or read.
bool UPDTDigestFile(const char *szPath, std::uint64_t *digest);

// Digest of what an open file or device holds from its current offset to its end. False (errno
// set) when a read fails.
bool UPDTDigestDescriptor(int fd, std::uint64_t *digest);
