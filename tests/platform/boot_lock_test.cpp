// The boot-device lock and mount, run inside appliances with a real boot partition
// (a loop device) and their own System V IPC namespace.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "vexa/boot.h"
#include "vxtesting/appliance.h"
#include "vxtesting/rerun_inside.h"

namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::Not;

// The type of the file system mounted on "/tmp/bootmnt", empty when none.
std::string BootMountType()
{
    std::ifstream in("/proc/self/mounts");
    std::string device, dir, type, rest;
    std::string found;
    while (in >> device >> dir >> type && std::getline(in, rest))
        if (dir == "/tmp/bootmnt")
            found = type;
    return found;
}

int SemValue()
{
    const int id = semget(VEXA_BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -100 : semctl(id, 0, GETVAL);
}

int SemWaiters()
{
    const int id = semget(VEXA_BOOT_SEM_KEY, 1, 0);
    return id < 0 ? -100 : semctl(id, 0, GETNCNT);
}

// Waits for a state another process brings about; gives up after a minute.
bool Eventually(const std::function<bool()> &condition)
{
    for (int i = 0; i < 6000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

void WithExt2(vxt::Appliance &app)
{
    app.AddBlockDevice(vxt::Appliance::MakeExtImage("ext2", "8M"), "vexaboot2");
}

TEST(BootLock, MountTakesTheLockAndUmountGivesItBack)
{
    if (vxt::RerunInsideAppliance(WithExt2))
        return;
    EXPECT_EQ(VEXABootPartitionsExist(), 0);
    ASSERT_EQ(VEXABootMount(), 0);
    EXPECT_EQ(BootMountType(), "ext2");
    EXPECT_EQ(SemValue(), 0);
    struct stat st {};
    ASSERT_EQ(stat("/tmp/bootmnt", &st), 0);

    EXPECT_EQ(VEXABootUmount(), 0);
    EXPECT_EQ(BootMountType(), "");
    EXPECT_EQ(SemValue(), 1);

    // An existing mount point is taken as it is; a NULL device means the boot partition.
    ASSERT_EQ(VEXABootLock(nullptr, 1), 0);
    EXPECT_EQ(BootMountType(), "ext2");
    EXPECT_EQ(VEXABootLock(nullptr, 2), 0);
    EXPECT_EQ(BootMountType(), "");
    EXPECT_EQ(SemValue(), 1);
}

TEST(BootLock, SecondProcessWaitsUntilTheHolderUnmountsOrEnds)
{
    if (vxt::RerunInsideAppliance(WithExt2))
        return;
    ASSERT_EQ(VEXABootMount(), 0);
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    const pid_t waiter = fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
        // Holds the lock after the parent's release, then ends without releasing it.
        const char result = VEXABootMount() == 0 ? 'M' : 'F';
        (void)!write(done[1], &result, 1);
        _exit(BootMountType() == "ext2" ? 0 : 1);
    }
    close(done[1]);
    ASSERT_TRUE(Eventually([] { return SemWaiters() == 1; })) << "the second process never waited";
    EXPECT_EQ(VEXABootUmount(), 0);
    char result = 0;
    ASSERT_EQ(read(done[0], &result, 1), 1);
    EXPECT_EQ(result, 'M');
    int status = 0;
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The kernel released the lock of the process that ended holding it.
    EXPECT_EQ(SemValue(), 1);
    umount("/tmp/bootmnt");
}

TEST(BootLock, ExistingSetIsUsedAsFound)
{
    if (vxt::RerunInsideAppliance(WithExt2))
        return;
    int id = -1;
    ASSERT_EQ(VEXABootSemGet(&id), 1);
    EXPECT_GE(id, 0);
    EXPECT_EQ(SemValue(), 1);
    ASSERT_EQ(semctl(id, 0, SETVAL, 3), 0);
    int again = -1;
    ASSERT_EQ(VEXABootSemGet(&again), 1);
    EXPECT_EQ(again, id);
    EXPECT_EQ(SemValue(), 3);
    EXPECT_EQ(VEXABootSemGet(nullptr), 0);
    // The raw release adds one unit.
    EXPECT_EQ(VEXABootSemSignal(), 1);
    EXPECT_EQ(SemValue(), 4);
}

TEST(BootLock, BusyPartitionIsReleasedWithoutSecondTypeOrLogLine)
{
    if (vxt::RerunInsideAppliance(WithExt2))
        return;
    ASSERT_EQ(mkdir("/tmp/bootmnt", 0755), 0);
    ASSERT_EQ(mount("/dev/vexaboot2", "/tmp/bootmnt", "ext2", 0, nullptr), 0);
    EXPECT_EQ(VEXABootMount(), -1);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_THAT(vxt::SandboxSyslogLines(), Not(Contains(HasSubstr("failed to mount boot device"))));
    umount("/tmp/bootmnt");
    EXPECT_EQ(BootMountType(), "");
}

TEST(BootLock, Ext2RefusedFallsBackToVfat)
{
    // An ext4 file system with features the ext2 driver refuses: the second type is
    // tried, and the line carries its errno (ENODEV without vfat in the kernel).
    const auto outer = vxt::RerunInsideAppliance([](vxt::Appliance &app) {
        app.AddBlockDevice(vxt::Appliance::MakeExtImage("ext4", "8M"), "vexaboot2");
    });
    if (outer)
        return;
    std::ifstream in("/proc/filesystems");
    std::stringstream types;
    types << in.rdbuf();
    const bool haveVfat = types.str().find("\tvfat\n") != std::string::npos;
    EXPECT_EQ(VEXABootMount(), -1);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(BootMountType(), "");
    EXPECT_THAT(vxt::SandboxSyslogLines(),
                Contains(testing::MatchesRegex(haveVfat ? ".*failed to mount boot device /dev/vexaboot2 /tmp/bootmnt \\(errno:22\\)"
                                                        : ".*failed to mount boot device /dev/vexaboot2 /tmp/bootmnt \\(errno:19\\)")));
}

TEST(BootLock, UnmountableDeviceIsLoggedAndReleased)
{
    if (vxt::RerunInsideAppliance([](vxt::Appliance &) {}))
        return;
    // No "/dev/vexaboot2" at all: neither type mounts.
    EXPECT_EQ(VEXABootMount(), -1);
    EXPECT_EQ(SemValue(), 1);
    EXPECT_EQ(BootMountType(), "");
    EXPECT_THAT(vxt::SandboxSyslogLines(),
                Contains(testing::MatchesRegex("boot_lock\\.cpp\\([0-9]+\\): failed to mount boot device "
                                               "/dev/vexaboot2 /tmp/bootmnt \\(errno:[0-9]+\\)")));
    // A device given by the caller is named in the line.
    EXPECT_EQ(VEXABootLock("/dev/nonesuch", 1), -1);
    EXPECT_THAT(vxt::SandboxSyslogLines(), Contains(HasSubstr("failed to mount boot device /dev/nonesuch ")));
    EXPECT_EQ(SemValue(), 1);
    // A device path too long for its buffer is refused, never cut.
    const std::string tooLong = "/dev/" + std::string(4100, 'x');
    EXPECT_EQ(VEXABootLock(tooLong.c_str(), 1), -1);
    EXPECT_THAT(vxt::SandboxSyslogLines(), Contains(HasSubstr("does not fit 4096 bytes")));
    EXPECT_EQ(SemValue(), 1);
}

TEST(BootLock, MountPointThatCannotBeMadeReleasesTheLock)
{
    if (vxt::RerunInsideAppliance(WithExt2))
        return;
    // A read-only /tmp: mkdir fails with EROFS.
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", MS_RDONLY, nullptr), 0);
    EXPECT_EQ(VEXABootMount(), -1);
    EXPECT_EQ(SemValue(), 1);
    ASSERT_EQ(umount("/tmp"), 0);
    EXPECT_THAT(vxt::SandboxSyslogLines(), Contains(testing::MatchesRegex("boot_lock\\.cpp\\([0-9]+\\): failed to mkdir\\.")));
}

TEST(BootLock, ReleaseOnlyByTheHolder)
{
    if (vxt::RerunInsideAppliance(WithExt2))
        return;
    // Unmounting without holding the lock must not hand out a second unit.
    EXPECT_EQ(VEXABootUmount(), -1);
    EXPECT_EQ(VEXABootUnlock(), 1);
    int id = -1;
    ASSERT_EQ(VEXABootSemGet(&id), 1);
    EXPECT_EQ(SemValue(), 1);

    // A failing unmount does not stop the release of a lock that is held.
    ASSERT_EQ(VEXABootMount(), 0);
    ASSERT_EQ(umount("/tmp/bootmnt"), 0);
    EXPECT_EQ(VEXABootLock(nullptr, 0), 0);
    EXPECT_EQ(SemValue(), 1);
    // A second release of the same lock changes nothing.
    EXPECT_EQ(VEXABootUmount(), -1);
    EXPECT_EQ(SemValue(), 1);

    // A child forked while the lock is held does not release the parent's lock.
    ASSERT_EQ(VEXABootMount(), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(VEXABootUnlock() == 1 && SemValue() == 0 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(SemValue(), 0);
    EXPECT_EQ(VEXABootUmount(), 0);
    EXPECT_EQ(SemValue(), 1);
}

// Another process's unmount neither releases the holder's lock nor pulls its partition away.
TEST(BootLock, UmountByANonHolderChangesNothing)
{
    if (vxt::RerunInsideAppliance(WithExt2))
        return;
    ASSERT_EQ(VEXABootMount(), 0);
    const pid_t other = fork();
    ASSERT_GE(other, 0);
    if (other == 0)
        _exit(VEXABootUmount() == -1 && VEXABootLock(nullptr, 0) == -1 ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(BootMountType(), "ext2");
    EXPECT_EQ(SemValue(), 0);
    EXPECT_THAT(vxt::SandboxSyslogLines(),
                Contains(testing::MatchesRegex(
                    "boot_lock\\.cpp\\([0-9]+\\): boot lock not held by this process, /tmp/bootmnt left as it is\\.")));

    EXPECT_EQ(VEXABootUmount(), 0);
    EXPECT_EQ(BootMountType(), "");
    EXPECT_EQ(SemValue(), 1);
}

TEST(BootLock, FailedWaitMountsNothing)
{
    if (vxt::RerunInsideAppliance(WithExt2))
        return;
    ASSERT_EQ(VEXABootMount(), 0);
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    const pid_t waiter = fork();
    ASSERT_GE(waiter, 0);
    if (waiter == 0) {
        const char result = VEXABootMount() == -1 ? 'F' : 'M';
        (void)!write(done[1], &result, 1);
        _exit(0);
    }
    close(done[1]);
    ASSERT_TRUE(Eventually([] { return SemWaiters() == 1; }));
    // The set disappears under the waiter: its wait fails.
    int id = -1;
    ASSERT_EQ(VEXABootSemGet(&id), 1);
    ASSERT_EQ(semctl(id, 0, IPC_RMID), 0);
    char result = 0;
    ASSERT_EQ(read(done[0], &result, 1), 1);
    EXPECT_EQ(result, 'F');
    int status = 0;
    ASSERT_EQ(waitpid(waiter, &status, 0), waiter);
    const auto lines = vxt::SandboxSyslogLines();
    EXPECT_THAT(lines, Contains(testing::MatchesRegex("semop fail semid [0-9]+ errno 43\n?")));
    EXPECT_THAT(lines, Contains("Wait fail"));
    // Only this process's mount is there.
    std::ifstream in("/proc/self/mounts");
    std::stringstream table;
    table << in.rdbuf();
    const std::string text = table.str();
    EXPECT_EQ(text.find(" /tmp/bootmnt "), text.rfind(" /tmp/bootmnt ")) << text;
    umount("/tmp/bootmnt");
}

}  // namespace
