// The eligibility check on its own, inside the appliance: the message file, the update log and
// the package markers are at their fixed paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "analyze.h"
#include "vxtesting/appliance.h"

namespace {

namespace fs = std::filesystem;

// UPDTCheckVersion writes a refusal's reason here as one line, extramsg="<text>" with a newline.
// The build-order cases expect the file to stay absent.
constexpr const char *kMessage = "/tmp/update.message";
// An eligible patch leaves one line here containing a tab and "Upgrade from version <installed>.";
// a refusal leaves the file absent.
constexpr const char *kUpdateLog = "/var/log/vexaupdate.log";

// A file that does not exist opens as a failed stream, inserts nothing, and reads as an empty
// string.
std::string Read(const char *path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The version code is major * 100 + minor % 100, so 6.1 gives 601 and 4.99 gives 499.
UPDT_SYSTEM_INFO Installed(int major, int minor, int build)
{
    UPDT_SYSTEM_INFO info {};
    info.majorversion = major;
    info.minorversion = minor;
    info.versioncode = major * 100 + minor % 100;
    info.buildnumber = build;
    snprintf(info.productversion, sizeof(info.productversion), "%d.%d", major, minor);
    snprintf(info.unique, sizeof(info.unique), "vexa_armada_x18");
    return info;
}

// Every patch is 6.2 (code 602); only the build number varies between cases.
UPDT_PATCH_VERSION Patch(int build)
{
    UPDT_PATCH_VERSION patch {};
    patch.majorversion = 6;
    patch.minorversion = 2;
    patch.versioncode = 602;
    patch.buildnumber = build;
    snprintf(patch.productversion, sizeof(patch.productversion), "6.2");
    return patch;
}

class CheckVersion : public testing::Test {
protected:
    // Root and the sandbox are required because the test deletes fixed system paths. Clearing them
    // gives every test a start with no message, no log and no package markers.
    void SetUp() override
    {
        VXT_REQUIRE_ROOT();
        ASSERT_TRUE(vxt::InSandbox());
        fs::remove(kMessage);
        fs::remove(kUpdateLog);
        fs::remove_all("/var/packages");
    }
};

// Every installed version sits at build 5564 against patch build 7300. Each must be refused with
// -1 and err 20, and each message names the release to step through first. Neighbouring bands
// share a text: 2.1 and 4.2 both point to 4.3.
TEST_F(CheckVersion, OriginBandsBelowTheLowestDirectBuild)
{
    struct Band {
        int major;
        int minor;
        const char *text;
    };
    const Band bands[] = {
        {2, 0, "Please upgrade to NVO 2.1 first."},   {2, 1, "Please upgrade to NVO 4.3 first."},
        {4, 2, "Please upgrade to NVO 4.3 first."},   {4, 3, "Please upgrade to NVO 5.0 first."},
        {4, 99, "Please upgrade to NVO 5.0 first."},  {5, 0, "Please upgrade to NVO 5.2-5565 first."},
        {5, 2, "Please upgrade to NVO 5.2-5565 first."},
    };
    for (const Band &b : bands) {
        SCOPED_TRACE(std::to_string(b.major) + "." + std::to_string(b.minor));
        const UPDT_SYSTEM_INFO installed = Installed(b.major, b.minor, 5564);
        const UPDT_PATCH_VERSION patch = Patch(7300);
        int err = 0;
        // The refusal sets both the -1 result and err 20; the exact value of err is part of what
        // is checked.
        EXPECT_EQ(UPDTCheckVersion(&installed, &patch, 0, 0, &err), -1);
        EXPECT_EQ(err, 20);
        EXPECT_EQ(Read(kMessage), std::string("extramsg=\"") + b.text + "\"\n");
        EXPECT_FALSE(fs::exists(kUpdateLog));  // a refusal writes nothing else
    }
}

// Equal builds are refused in place with err 10, but accepted for a network installation or a disk
// system. An older patch is refused even with both flags set.
TEST_F(CheckVersion, BuildOrderByMode)
{
    struct Case {
        const char *name;
        int installedBuild;
        int patchBuild;
        int networkInstall;
        int onDisk;
        int result;
        int err;
    };
    const Case cases[] = {
        {"same build, upgrade in place", 7300, 7300, 0, 0, -1, 10},
        {"same build, network installation", 7300, 7300, 1, 0, 0, 0},
        {"same build, disk system", 7300, 7300, 0, 1, 0, 0},
        {"older patch, disk system", 7300, 7299, 1, 1, -1, 10},
        {"newer patch", 7300, 7301, 0, 0, 0, 0},
        // A network installation skips the origin check: an ancient installer system passes.
        {"installer build 100", 100, 7300, 1, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The log is checked per case, but SetUp clears it only once per test, so each case
        // removes it itself.
        fs::remove(kUpdateLog);
        const UPDT_SYSTEM_INFO installed = Installed(6, 1, c.installedBuild);
        const UPDT_PATCH_VERSION patch = Patch(c.patchBuild);
        int err = 0;
        EXPECT_EQ(UPDTCheckVersion(&installed, &patch, c.networkInstall, c.onDisk, &err), c.result);
        EXPECT_EQ(err, c.err);
        // One update-log line for an eligible patch, none for a refused one.
        const std::string log = fs::exists(kUpdateLog) ? Read(kUpdateLog) : "";
        // The log line is required exactly when the result is 0, and forbidden otherwise.
        EXPECT_EQ(log.find("\tUpgrade from version 6.1.") != std::string::npos, c.result == 0) << log;
        EXPECT_FALSE(fs::exists(kMessage));
    }
}

// Starting err at 99 makes any write to it visible. Each null argument must give -1 and leave err
// untouched.
TEST_F(CheckVersion, NullArgumentsLeaveTheCodeAlone)
{
    const UPDT_SYSTEM_INFO installed = Installed(6, 1, 7200);
    const UPDT_PATCH_VERSION patch = Patch(7300);
    int err = 99;
    EXPECT_EQ(UPDTCheckVersion(nullptr, &patch, 0, 0, &err), -1);
    EXPECT_EQ(UPDTCheckVersion(&installed, nullptr, 0, 0, &err), -1);
    EXPECT_EQ(UPDTCheckVersion(&installed, &patch, 0, 0, nullptr), -1);
    EXPECT_EQ(err, 99);
}

}  // namespace
