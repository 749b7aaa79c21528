// MTD device access on the appliance's own device paths: the emulated flash's
// devices are bound over "/dev/mtd0".."/dev/mtd5" inside the sandbox.
#include "vexa/mtd.h"
#include "vxtesting/appliance.h"
#include "vxtesting/flash.h"

#include <spawn.h>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "vxtesting/emulation.h"

// posix_spawn is given environ, so spawned programs inherit the test's environment.
extern char **environ;

namespace {

using testing::Contains;
using testing::HasSubstr;
using vxt::FlashEmulator;

// Takes args by value because argv needs non-const char pointers into the strings, which stay
// valid while args lives. argv[0] must be a full path, since posix_spawn does no PATH search.
int RunProgram(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // A normal exit returns its status; a signal death returns 128 plus the signal number, so
    // SIGKILL (9) gives 137. A failed spawn or wait returns -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<uint8_t> ReadWhole(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file in binary; a file that cannot be opened yields an empty vector.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class MtdSandboxTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Binding over /dev is only safe in the sandbox's private mount namespace.
        ASSERT_TRUE(vxt::InSandbox()) << "must run inside appliance-run";
        // After this, /dev/mtd0 through /dev/mtd5 name the emulator's partitions, so the code
        // under test uses the real device paths.
        flash.BindOverDevices("/dev/mtd");
    }

    FlashEmulator flash;
};

TEST_F(MtdSandboxTest, DirectoryReadFromTheProductDevice)
{
    int bytes = 0;
    // With a null buffer, the call returns the record count and stores the bytes needed; the
    // vector is then sized from that byte count for the filling call.
    ASSERT_EQ(6, VEXAMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &bytes));
    std::vector<FIS_DIR_ENTRY> entries(static_cast<size_t>(bytes) / sizeof(FIS_DIR_ENTRY));
    ASSERT_EQ(6, VEXAMTDGetPartitionInfo("/dev/mtd5", entries.data(), bytes, &bytes));
    EXPECT_STREQ("RedBoot", entries[0].name);
    EXPECT_STREQ("FIS Directory", entries[5].name);
    EXPECT_EQ(flash.WindowOf(1).address, entries[1].flash_base);
}

TEST_F(MtdSandboxTest, FailuresGoToTheSystemLogAtErrorPriority)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    int bytes = 0;
    EXPECT_EQ(-1, VEXAMTDGetPartitionInfo("/dev/mtd7", nullptr, 0, &bytes));
    // A start equal to the partition's size is outside it, so the call is refused with a parameter
    // error.
    EXPECT_EQ(-1, VEXAMTDErasePartitionRange("/dev/mtd1", flash.WindowOf(1).size, 0x10000));
    VEXA_MTD_FIS_ENTRY entry{};
    std::snprintf(entry.name, sizeof entry.name, "%s", "nosuch");
    EXPECT_EQ(-1, VEXAMTDModifyFISEntry("/dev/mtd5", &entry));

    std::vector<vxt::SyslogRecord> records;
    for (const auto &line : vxt::SandboxRawSyslogLines())
        records.push_back(vxt::ParseSyslogLine(line));
    std::vector<std::string> errors;
    for (const auto &r : records)
        if (r.priority % 8 == 3)
            errors.push_back(r.message);
    EXPECT_THAT(errors, Contains(testing::MatchesRegex("VEXAMTDGetPartitionInfo\\([0-9]+\\): fail to open mtd device, errno = 2")));
    EXPECT_THAT(errors, Contains(testing::MatchesRegex("VEXAMTDErasePartitionRange\\([0-9]+\\): parameter error")));
    EXPECT_THAT(errors, Contains(HasSubstr("VEXAMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd5 by ioctl, errno = 2")));
}

TEST_F(MtdSandboxTest, DdCopiesAPartitionOutAndBack)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    for (int device : {0, 1, 2}) {
        SCOPED_TRACE("mtd" + std::to_string(device));
        auto content = FlashEmulator::RandomBytes(flash.WindowOf(device).size, 100 + device);
        flash.SetPartitionContent(device, content);
        const std::string dev = "/dev/mtd" + std::to_string(device);
        const std::string backup = "/tmp/mtd_backup" + std::to_string(device);
        // dd reads the device in 16 KiB chunks and writes it back in 128 KiB chunks, so the
        // partition is crossed at two different request sizes.
        ASSERT_EQ(0, RunProgram({"/bin/dd", "if=" + dev, "of=" + backup, "bs=16384"}));
        EXPECT_EQ(content, ReadWhole(backup));

        // The partition is erased before being rewritten, because flash writes cannot set cleared
        // bits back to 1.
        ASSERT_EQ(0, VEXAMTDErasePartition(dev.c_str()));
        ASSERT_EQ(0, RunProgram({"/bin/dd", "if=" + backup, "of=" + dev, "bs=131072"}));
        EXPECT_EQ(content, flash.PartitionBytes(device));
    }
}

}  // namespace
