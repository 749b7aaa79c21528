#pragma once
// The system disk: one partition's placement, and the device that holds the system.
#include <cstdint>

// Size in sectors of partition nPartition of the disk ("sda" or "/dev/sda"), with its
// first sector and type id; -1 on every failure. The outputs are written only on success.
int64_t RCPartitionConfigs(int nPartition, const char *szDisk, uint64_t *pStart, uint32_t *pId);

// "/dev/md0" on RAID models, else "/dev/sda1", cut to the buffer. 0, or -1 for a
// null buffer or a size of 0.
int VEXADiskSysDevicePathGet(char *szDevPath, int size);
