#pragma once
// The records of interrupted updates: small files of root's at fixed names in UPDT_RECORD_DIR, a
// directory of root's on the persistent root file system. A record names the backup directory of
// the run that wrote it and what that run found before it changed anything (each item's place,
// size and digest), so that every later run finds the interrupted state whatever its patch
// directory, survives a reboot ("/tmp" does not), and can judge the storage without the backup.
// A record is written before the first change and removed after the last.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline constexpr const char *UPDT_RECORD_DIR = "/var/lib/updater";

// One thing the interrupted run found: a partition, a directory or a file, by name, with where it
// lies (an offset on its device; 0 for a file), its size in bytes and its content digest.
struct UPDT_RECORD_ITEM {
    std::string name;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint64_t digest = 0;
};

struct UPDT_RECORD {
    std::string dir;  // the backup directory, an absolute path
    std::vector<UPDT_RECORD_ITEM> items;
    // Bytes small enough to keep whole with the record, for what must be put back even when the
    // backup is gone (the flash's directory records); empty when none are kept.
    std::vector<std::uint8_t> bytes;
    bool legacy = false;  // read from the first layout, which named only the directory
};

// The content digest of an item (64-bit FNV-1a): UPDTRecordDigest continues digest over size bytes,
// starting from UPDT_RECORD_DIGEST_SEED. It tells a changed or torn copy from the one recorded, not a
// crafted collision: what a record names is judged on its owner too.
inline constexpr std::uint64_t UPDT_RECORD_DIGEST_SEED = 0xcbf29ce484222325ULL;
std::uint64_t UPDTRecordDigest(std::uint64_t digest, const void *pData, std::size_t size);

// Item names are one line of text without a NUL; a directory path the same, and absolute.
inline constexpr std::size_t UPDT_RECORD_MAX_BYTES = 64 * 1024;

// Reads the record szName: 1 with record filled, 0 when there is none, -1 (logged under szCaller)
// when what stands there is not a record this updater wrote, or cannot be read; it is then left
// as it is, and nothing it might name may be trusted or dropped.
int UPDTRecordRead(const char *szCaller, const char *szName, UPDT_RECORD &record);

// Replaces the record szName whole: a temporary written, synced, renamed over it, and the
// directory synced, so that a power cut leaves the old record or the new one. The directory is
// made when missing. False (logged) when it could not be kept.
bool UPDTRecordWrite(const char *szCaller, const char *szName, const UPDT_RECORD &record);

// Removes the record szName when it names szDir (whatever it names when szDir is null), and syncs
// the removal. True when no record naming it is left; false (logged) otherwise.
bool UPDTRecordDrop(const char *szCaller, const char *szName, const char *szDir);

// A directory the run may trust (a backup to restore from, the records'): root's, writable by
// nobody else, reached without a link. Its descriptor; -1 with errno ENOENT (not logged) when
// nothing is there, else -1 logged under szCaller.
int UPDTPrivateDirOpen(const char *szCaller, const char *szDir);

// fsync of an open directory, so that a rename or removal in it survives a power cut; false
// (logged under szCaller, naming szDir) when it failed.
bool UPDTSyncDir(const char *szCaller, int dirFd, const char *szDir);
