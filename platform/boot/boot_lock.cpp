// The boot-device lock (one System V semaphore shared by every process) and the
// mount of the boot partition on "/tmp/bootmnt" while the lock is held.
#include "vexa/boot.h"
#include "vexa/fs.h"

#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

// The process that took the lock. A release is made only by that process, so a
// failed wait, a second release or a forked child never raises the semaphore
// above 1 and lets a second holder in.
pid_t gBootLockHolder = 0;

// One semop with a single operation on semaphore 0; a wait interrupted by a
// signal waits again.
int SemOp(int semId, short delta)
{
    sembuf op{};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    int rc;
    do {
        rc = semop(semId, &op, 1);
    } while (rc != 0 && errno == EINTR && delta < 0);
    return rc;
}

int SemWait()
{
    int semId = -1;
    if (!VEXABootSemGet(&semId)) {
        syslog(LOG_ERR, "VEXABootSemGet fail\n");
        return -1;
    }
    if (SemOp(semId, -1) != 0) {
        const int error = errno;
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, error);
        return -1;
    }
    gBootLockHolder = getpid();
    return 0;
}

// Mounts the device with the lock held; 0, or -1 after releasing the lock.
int MountHeld(const char *szDevice)
{
    // The mount point lives in world-writable /tmp: a link planted there is never mounted through.
    if (VEXAFSMountPointClear(VEXA_BOOT_MOUNT_POINT) != 0 ||
        (mkdir(VEXA_BOOT_MOUNT_POINT, 0777) != 0 && errno != EEXIST) || VEXAFSMountPointIsReal(VEXA_BOOT_MOUNT_POINT) != 1) {
        syslog(LOG_ERR, "%s(%d): failed to mkdir.", __FILE_NAME__, __LINE__);
        VEXABootUnlock();
        return -1;
    }
    if (mount(szDevice, VEXA_BOOT_MOUNT_POINT, "ext2", MS_SILENT, nullptr) == 0)
        return 0;
    // Already mounted or in use: a second file-system type cannot help.
    if (errno == EBUSY) {
        VEXABootUnlock();
        return -1;
    }
    if (mount(szDevice, VEXA_BOOT_MOUNT_POINT, "vfat", MS_SILENT, nullptr) == 0)
        return 0;
    const int error = errno;
    if (error != EBUSY)
        syslog(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", __FILE_NAME__, __LINE__, szDevice,
               VEXA_BOOT_MOUNT_POINT, error);
    VEXABootUnlock();
    return -1;
}

}  // namespace

int VEXABootSemGet(int *pSemId)
{
    if (pSemId == nullptr)
        return 0;
    int semId = semget(VEXA_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (semId >= 0) {
        if (semctl(semId, 0, SETVAL, 1) != 0) {
            // A set left at the kernel's initial value 0 would block every later
            // wait for good: remove it so that the next caller creates it afresh.
            semctl(semId, 0, IPC_RMID);
            return 0;
        }
        *pSemId = semId;
        return 1;
    }
    if (errno != EEXIST)
        return 0;
    // An existing set is used as found: its value is never set again.
    *pSemId = semget(VEXA_BOOT_SEM_KEY, 1, 0666);
    return 1;
}

int VEXABootSemSignal()
{
    int semId = -1;
    if (!VEXABootSemGet(&semId)) {
        syslog(LOG_ERR, "VEXABootSemGet fail\n");
        return 0;
    }
    if (SemOp(semId, 1) != 0) {
        const int error = errno;
        syslog(LOG_ERR, "semop fail semid %d errno %d\n", semId, error);
        return 0;
    }
    return 1;
}

int VEXABootLock(const char *szDevice, int lock)
{
    char szPath[4096] = {};
    const int length = std::snprintf(szPath, sizeof szPath, "%s", szDevice != nullptr ? szDevice : VEXA_BOOT_DEVICE);
    // A cut path could name another device.
    const bool fits = length >= 0 && static_cast<size_t>(length) < sizeof szPath;

    if (lock != 1) {
        // The mount belongs to the holder: unmounting it under the holder would send the
        // holder's later writes into the bare directory on /tmp.
        if (gBootLockHolder != getpid()) {
            syslog(LOG_ERR, "%s(%d): boot lock not held by this process, %s left as it is.", __FILE_NAME__,
                   __LINE__, VEXA_BOOT_MOUNT_POINT);
            return -1;
        }
        umount(VEXA_BOOT_MOUNT_POINT);
        VEXABootUnlock();
        return 0;
    }
    if (!fits) {
        syslog(LOG_ERR, "%s(%d): boot device path of %d characters does not fit %zu bytes.", __FILE_NAME__, __LINE__,
               length, sizeof szPath);
        return -1;
    }
    // Without the lock the partition is never mounted: another process may be
    // writing it.
    if (SemWait() != 0) {
        syslog(LOG_ERR, "Wait fail");
        return -1;
    }
    return MountHeld(szPath);
}

int VEXABootUnlock()
{
    if (gBootLockHolder != getpid())
        return 1;
    gBootLockHolder = 0;
    if (!VEXABootSemSignal())
        syslog(LOG_ERR, "Signal fail");
    return 1;
}

int VEXABootMount()
{
    return VEXABootLock(VEXA_BOOT_DEVICE, 1);
}

int VEXABootUmount()
{
    return VEXABootLock(VEXA_BOOT_DEVICE, 0);
}

int VEXABootPartitionsExist()
{
    return 0;
}
