#pragma once
// The boot-device lock and mount: one System V semaphore serialises the use of
// the boot partition across processes, and the partition is mounted on
// "/tmp/bootmnt" while this process holds it. Failures are logged, never recorded
// as a last-error code.
#include "vlibc/tmp_names.h"

// The semaphore set shared by every process that uses the boot device.
inline constexpr int VEXA_BOOT_SEM_KEY = 0x09335808;
inline constexpr const char *VEXA_BOOT_DEVICE = "/dev/vexaboot2";
inline constexpr const char *VEXA_BOOT_MOUNT_POINT = VLIBC_TMP_BOOT_MOUNT;

// 1 with the set's identifier stored (the set is created with value 1 when
// missing), 0 on failure or for a null pointer.
int VEXABootSemGet(int *pSemId);
// Releases one unit: 1, else 0.
int VEXABootSemSignal();
// lock 1: waits for the lock and mounts the device (NULL: "/dev/vexaboot2") on
// "/tmp/bootmnt"; 0 when mounted with the lock held, -1 (lock not held) otherwise.
// Any other lock value: unmounts "/tmp/bootmnt" and releases the lock when this
// process holds it, and returns 0; a process that does not hold it changes
// nothing and gets -1 (the mount is the holder's).
int VEXABootLock(const char *szDevice, int lock);
// Releases the lock when this process holds it; always 1.
int VEXABootUnlock();
int VEXABootMount();    // VEXABootLock("/dev/vexaboot2", 1)
int VEXABootUmount();   // VEXABootLock("/dev/vexaboot2", 0): 0, or -1 without the lock
int VEXABootPartitionsExist();   // always 0
