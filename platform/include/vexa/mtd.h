#pragma once
// MTD flash device access: the FIS directory, partition geometry, lock, erase,
// placement and FIS-entry rewrite on the devices "/dev/mtd0".."/dev/mtd5".
// Every operation takes the device path from its caller, logs a failure at
// LOG_ERR and returns -1; none records a last-error code.

#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>

// One record of the RedBoot FIS directory as stored in the flash (little-endian words).
struct FIS_DIR_ENTRY {
    char name[16];
    uint32_t flash_base;
    uint32_t mem_base;
    uint32_t size;
    uint32_t entry_point;
    uint32_t data_length;
    unsigned char reserved[220];   // RedBoot's own bytes and checksums, carried unchanged
};
static_assert(sizeof(FIS_DIR_ENTRY) == 256);
static_assert(offsetof(FIS_DIR_ENTRY, flash_base) == 16 && offsetof(FIS_DIR_ENTRY, size) == 24);
static_assert(offsetof(FIS_DIR_ENTRY, data_length) == 32 && offsetof(FIS_DIR_ENTRY, reserved) == 36);

// Argument of the FIS-entry rewrite request; name[15] is always 0.
struct VEXA_MTD_FIS_ENTRY {
    char name[16];
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
};
static_assert(sizeof(VEXA_MTD_FIS_ENTRY) == 28);
static_assert(offsetof(VEXA_MTD_FIS_ENTRY, flash_base) == 16 && offsetof(VEXA_MTD_FIS_ENTRY, data_length) == 24);

// Argument of the placement request: the partition's byte offset in the flash and its size.
struct VEXA_MTD_PLACEMENT {
    uint32_t offset;
    uint32_t size;
};
static_assert(sizeof(VEXA_MTD_PLACEMENT) == 8);

// The appliance MTD driver's own requests.
#define VEXA_MTD_SET_PLACEMENT _IOW('M', 0x16, VEXA_MTD_PLACEMENT)
#define VEXA_MTD_SET_FIS_ENTRY _IOW('M', 0x17, VEXA_MTD_FIS_ENTRY)

static_assert(sizeof(mtd_info_user) == 32 && sizeof(erase_info_user) == 8);
static_assert(MEMGETINFO == 0x80204D01u && MEMERASE == 0x40084D02u);
static_assert(MEMLOCK == 0x40084D05u && MEMUNLOCK == 0x40084D06u);
static_assert(VEXA_MTD_SET_PLACEMENT == 0x40084D16u && VEXA_MTD_SET_FIS_ENTRY == 0x401C4D17u);

// Size query (buffer NULL, size 0) or fill: the number of directory records, and
// their size in bytes through *pByteCount.
int VEXAMTDGetPartitionInfo(const char *szDevice, void *pBuffer, int bufferSize, int *pByteCount);
// Zeroes the buffer (length at least 32) and fills its first 32 bytes with mtd_info_user.
int VEXAMTDGetDeviceInfo(const char *szDevice, void *pBuffer, unsigned int length);
// Lock flag 1 locks the whole partition; any other value unlocks it.
int VEXAMTDILock(const char *szDevice, int lock);
int VEXAMTDUnlock(const char *szDevice);
int VEXAMTDErasePartition(const char *szDevice);
// Start and length in bytes from the partition's start; the range must lie inside it.
int VEXAMTDErasePartitionRange(const char *szDevice, uint32_t start, uint32_t length);
// Places the partition of this device at a byte offset in the flash with a size.
int VEXAMTDModifyPartitionSize(const char *szDevice, uint32_t offset, uint32_t size);
// Rewrites the named entry of the FIS directory held by this device.
int VEXAMTDModifyFISEntry(const char *szDevice, const VEXA_MTD_FIS_ENTRY *pEntry);
