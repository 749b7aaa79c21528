#pragma once
// The second flash variant: one device "/dev/mtd0" that its driver divides into eight
// partitions "/dev/mtd0".."/dev/mtd7", formatted and partitioned through the driver's own
// requests instead of a RedBoot FIS directory. It shares the MTD patch table, the erase-block
// size and the partition backups "b@ckup" with the MTD patch. The updater does not call it.
#include <cstdint>

#include "mtd_patch.h"

// The driver's unit and capacity: 967 units of 16 KB, in exactly eight partitions.
inline constexpr uint32_t UPDT_MSYS_UNIT_SIZE = 16384;
inline constexpr uint32_t UPDT_MSYS_UNITS = 967;
inline constexpr int UPDT_MSYS_PARTITIONS = 8;
inline constexpr const char *UPDT_MSYS_CONTROL_DEVICE = "/dev/mtd0";

// The driver's requests on "/dev/mtd0". Their size field says 4 whatever the argument:
// format takes the unit count itself, partition points to eight u32 unit counts (partition 0
// first), get points to 64 bytes that receive eight pairs {size, data length} in bytes.
inline constexpr unsigned long UPDT_MSYS_FORMAT = _IOW('M', 0x18, uint32_t);
inline constexpr unsigned long UPDT_MSYS_PARTITION = _IOW('M', 0x19, uint32_t);
inline constexpr unsigned long UPDT_MSYS_GET_TABLE = _IOR('M', 0x1a, uint32_t);
static_assert(UPDT_MSYS_FORMAT == 0x40044D18ul && UPDT_MSYS_PARTITION == 0x40044D19ul);
static_assert(UPDT_MSYS_GET_TABLE == 0x80044D1Aul);

// The patch table of this layout: one named row per partition, in device order. A caller copies
// it into grgMtdPatchInfo and sets gMtdPatchCount to UPDT_MSYS_PARTITIONS.
extern const UPDT_PATCH_INFO grgMSysPatchInfoDefault[UPDT_MSYS_PARTITIONS];

// Describes the eight partitions as FIS records (name, flash_base, size, data_length): 8; -1.
int UPDTMSysGetPartitionInfo(FIS_DIR_ENTRY *fis);
// Fills grgMtdPatchInfo from the records of the same index; gEraseBlockSize = 16384.
int UPDTMSysInitPatchInfo(const FIS_DIR_ENTRY *fis, int count);
// Formats the device for 967 units and divides it into eight partitions of these unit counts.
int UPDTMSysFormat(const uint32_t *units, int count);
// Writes the rows, re-partitioning first when an image does not fit; *pRepartitioned in: nonzero
// writes every row; out: 1 once the device was re-partitioned.
int UPDTMSysDoPatch(const FIS_DIR_ENTRY *fis, int count, int *pRepartitioned);
// Restores every row from "b@ckup", re-creating the old layout first when repartitioned is 1.
int UPDTMSysRollBack(const FIS_DIR_ENTRY *fis, int count, int repartitioned);
