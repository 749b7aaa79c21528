// A test program that CTest starts whole inside the appliance sandbox, as the unit tests of
// operations on fixed paths are: what such a program sees around it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "vxtesting/appliance.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

std::string ReadText(const char* path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(InsideTheSandbox, RunsUnderItsOwnInitInAnOverlayRoot)
{
    // Every later check presumes the program was started inside the sandbox; asserting stops here
    // otherwise.
    ASSERT_TRUE(vxt::InSandbox());
    // The program is a direct child of the sandbox's own init, whose process number is 1.
    EXPECT_EQ(getppid(), 1);
    EXPECT_THAT(ReadText("/proc/self/mounts"), HasSubstr("overlay / overlay "));
    EXPECT_THAT(ReadText("/proc/self/mounts"), HasSubstr("tmpfs /tmp tmpfs "));
    // No mount line may mention vxt, the prefix of the test's own temporary directories.
    EXPECT_THAT(ReadText("/proc/self/mounts"), ::testing::Not(HasSubstr("vxt"))) << "test machinery in the mount table";
}

TEST(InsideTheSandbox, DevHoldsOnlyWhatAProgramNeeds)
{
    struct stat st;
    for (const char* node : {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/tty", "/dev/loop-control"})
        EXPECT_EQ(stat(node, &st), 0) << node;
    // stat fails here: this host disk node is not created in the sandbox's /dev.
    EXPECT_EQ(stat("/dev/vda", &st), -1) << "a host disk is reachable";
    ASSERT_EQ(stat("/dev/log", &st), 0);
    // /dev/log must be a socket so that syslog() inside the sandbox reaches the capture.
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
}

TEST(InsideTheSandbox, SyslogLinesAreReadableAtOnce)
{
    openlog("updater", 0, LOG_USER);
    // The lines can be read at once after closelog, with no wait; <11> is user (1) × 8 + err (3).
    syslog(LOG_ERR, "%s:%d from inside %d", "x.cpp", 7, 42);
    closelog();
    EXPECT_THAT(vxt::SandboxSyslogLines(), Contains("x.cpp:7 from inside 42"));
    EXPECT_THAT(vxt::SandboxRawSyslogLines(), Contains(::testing::StartsWith("<11>")));
}

TEST(InsideTheSandbox, FixedPathsAreWritable)
{
    // mkdir succeeds only because /etc.defaults did not yet exist in the sandbox.
    ASSERT_EQ(mkdir("/etc.defaults", 0755), 0);
    std::ofstream("/etc.defaults/vexainfo.conf") << "supportraid=\"yes\"\n";
    EXPECT_EQ(ReadText("/etc.defaults/vexainfo.conf"), "supportraid=\"yes\"\n");
    std::ofstream("/tmp/update.progress") << "A:0:";
    EXPECT_EQ(ReadText("/tmp/update.progress"), "A:0:");
}

TEST(InsideTheSandbox, RootIsRequiredAndPresent)
{
    VXT_REQUIRE_ROOT();
    EXPECT_EQ(geteuid(), 0u);
}

}  // namespace
