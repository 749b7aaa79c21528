// Mount and unmount of a system root, inside the appliance: the device and mount point are
// passed to the programs as single arguments, never through a shell.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "analyze.h"
#include "updt/state.h"
#include "vxtesting/appliance.h"

namespace {

namespace fs = std::filesystem;

// Mount points of the mount table, as written there (blanks escaped as \040).
std::string MountTable()
{
    std::ifstream in("/proc/mounts");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The mount point is wrapped in spaces so only a whole field matches. For example, "/tmp/outer"
// does not match "/tmp/outer/inner". Callers must pass the escaped form.
bool Mounted(const std::string &escapedMountPoint)
{
    return MountTable().find(" " + escapedMountPoint + " ") != std::string::npos;
}

// The source name appears as the device in /proc/mounts, which is how the already-mounted check
// can recognise it.
void MountTmpfs(const char *source, const std::string &dir)
{
    fs::create_directories(dir);
    ASSERT_EQ(mount(source, dir.c_str(), "tmpfs", 0, "size=1M"), 0) << dir << ": " << strerror(errno);
}

// This searches the whole sandbox log, including lines written by earlier tests.
bool Logged(const std::string &part)
{
    const auto lines = vxt::SandboxSyslogLines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string &l) { return l.find(part) != std::string::npos; });
}

class MountRoot : public testing::Test {
protected:
    // gIsNetworkInstall selects how UPDTUmount unmounts: 0 recursive, 1 forced. The trace labels
    // name the two modes.
    void SetUp() override
    {
        VXT_REQUIRE_ROOT();
        ASSERT_TRUE(vxt::InSandbox());
        gIsNetworkInstall = 0;
    }
    void TearDown() override
    {
        // umount2 is repeated until it fails, so stacked mounts on UPDT_DISK_ROOT are all gone
        // before the next test.
        while (umount2(UPDT_DISK_ROOT, MNT_DETACH) == 0) {
        }
        gIsNetworkInstall = 0;
    }
};

TEST_F(MountRoot, UmountTakesAPathWithShellCharactersAsItIs)
{
    // The path holds a blank and ";touch pwned". If the path ever passed through a shell, a pwned
    // file would appear in / or /tmp.
    const std::string dir = "/tmp/a b;touch pwned";
    for (const int network : {0, 1}) {
        SCOPED_TRACE(network ? "forced" : "recursive");
        gIsNetworkInstall = network;
        MountTmpfs("vxt-odd", dir);
        // In /proc/mounts each blank is written as \040.
        ASSERT_TRUE(Mounted("/tmp/a\\040b;touch\\040pwned"));
        EXPECT_EQ(UPDTUmount(dir.c_str()), 0);
        EXPECT_FALSE(Mounted("/tmp/a\\040b;touch\\040pwned"));
        EXPECT_FALSE(fs::exists("/pwned"));
        EXPECT_FALSE(fs::exists("/tmp/pwned"));
    }
}

// The inner mount vanishing shows that the non-network mode unmounts recursively.
TEST_F(MountRoot, UmountOutsideANetworkInstallationTakesWhatIsBelow)
{
    MountTmpfs("vxt-outer", "/tmp/outer");
    MountTmpfs("vxt-inner", "/tmp/outer/inner");
    EXPECT_EQ(UPDTUmount("/tmp/outer"), 0);
    EXPECT_FALSE(Mounted("/tmp/outer"));
    EXPECT_FALSE(Mounted("/tmp/outer/inner"));
}

TEST_F(MountRoot, UmountOfWhatIsNotMountedReportsTheExitStatus)
{
    fs::create_directories("/tmp/plain");
    EXPECT_NE(UPDTUmount("/tmp/plain"), 0);
}

// The run unmounts also where it mounted nothing: the program's complaint goes to the system log,
// named by its command, and nothing to the terminal, where it would read as the run's reason.
TEST_F(MountRoot, UmountComplaintGoesToTheSystemLogNotTheTerminal)
{
    fs::create_directories("/tmp/plain");
    for (const int network : {0, 1}) {
        SCOPED_TRACE(network ? "forced" : "recursive");
        gIsNetworkInstall = network;
        // The expected prefix reads, for example, "/bin/umount -R /tmp/plain: ".
        const std::string command = std::string("/bin/umount ") + (network ? "-f" : "-R") + " ";
        for (const char *path : {"/tmp/plain", "/tmp/never-made"}) {
            SCOPED_TRACE(path);
            const size_t before = vxt::SandboxSyslogLines().size();
            FILE *pErr = tmpfile();
            ASSERT_NE(pErr, nullptr);
            // Flushing first keeps earlier buffered stderr output out of the capture file.
            fflush(stderr);
            const int saved = dup(2);
            ASSERT_GE(saved, 0);
            // Fd 2 now shares the capture file's offset, so anything written to the terminal moves
            // ftell past 0.
            ASSERT_EQ(dup2(fileno(pErr), 2), 2);
            const int status = UPDTUmount(path);
            // Fd 2 is restored before any assertion, so test output reaches the real terminal.
            ASSERT_EQ(dup2(saved, 2), 2);
            close(saved);
            EXPECT_GT(status, 0);
            EXPECT_EQ(ftell(pErr), 0) << "the unmount wrote on the terminal";
            fclose(pErr);
            const auto lines = vxt::SandboxSyslogLines();
            ASSERT_GT(lines.size(), before);
            const std::string prefix = command + path + ": ";
            // A match must start with "umount.cpp:", contain the command prefix, and carry the
            // program's complaint after it.
            EXPECT_TRUE(std::any_of(lines.begin() + static_cast<ptrdiff_t>(before), lines.end(), [&](const std::string &l) {
                return l.starts_with("umount.cpp:") && l.find(prefix) != std::string::npos &&
                       l.size() > l.find(prefix) + prefix.size();
            })) << "the complaint is not in the system log: " << lines.back();
        }
    }
}

TEST_F(MountRoot, AlreadyMountedFromTheSameDevice)
{
    // A tmpfs from the same device is already on the root, so the call must return 0 without
    // mounting a second time.
    MountTmpfs("vxt-root-device", UPDT_DISK_ROOT);
    EXPECT_EQ(UPDTMountRootPartition("vxt-root-device"), 0);
    EXPECT_TRUE(Logged("already mounted. dev=vxt-root-device, path=/tmpRoot"));
    // Mounted once: one unmount leaves nothing there.
    ASSERT_EQ(umount2(UPDT_DISK_ROOT, 0), 0);
    EXPECT_FALSE(Mounted(UPDT_DISK_ROOT));
}

TEST_F(MountRoot, DeviceThatCannotBeMounted)
{
    // The device text carries shell syntax. The status must be a program exit status between 1 and
    // 255. The mount point is created anyway, nothing is mounted, and the log names the device
    // unchanged.
    const char *device = "/dev/none;touch /tmp/pwned";
    const int status = UPDTMountRootPartition(device);
    EXPECT_GT(status, 0);
    EXPECT_LE(status, 255);
    EXPECT_TRUE(fs::is_directory(UPDT_DISK_ROOT));
    EXPECT_FALSE(Mounted(UPDT_DISK_ROOT));
    EXPECT_FALSE(fs::exists("/tmp/pwned"));
    EXPECT_TRUE(Logged("mount root partition failed. devPath=/dev/none;touch /tmp/pwned, path=/tmpRoot"));
}

}  // namespace
