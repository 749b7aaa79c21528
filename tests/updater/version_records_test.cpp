// Version records of an installed system and of a patch, read from fixture files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <sys/stat.h>

#include "updt/version.h"
#include "vxtesting/test_data.h"

namespace fs = std::filesystem;

namespace {

using Keys = std::map<std::string, std::string>;

// A complete system VERSION; the tests expect version code 502 from it. productversion is
// optional, so dropping it must still succeed.
const Keys kSystemVersion = {{"majorversion", "5"}, {"minorversion", "2"}, {"buildphase", "0"},
                             {"productversion", "5.2"}, {"buildnumber", "7321"}};
const Keys kCapabilities = {{"unique", "vexa_armada_x18"}, {"os_name", "VOS"}};
// A complete patch record; extractsize is larger than 32 bits can hold, so reading it back checks
// a 64-bit size. The tests expect version code 503 from it.
const Keys kPatchVersion = {{"unique", "vexa_armada_x18"},  {"majorversion", "5"},
                            {"minorversion", "3"},          {"buildphase", "2"},
                            {"productversion", "5.3"},      {"buildnumber", "7400"},
                            {"extractsize", "123456789012"}, {"packageextractsize", "2048"},
                            {"indexdbextractsize", "512"},  {"vexahdpackimgextractsize", "64"}};

// Each test gets a fresh root holding etc.defaults and patch, the directories where the system
// files and the patch VERSION are written.
class VersionRecords : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(root_ / "etc.defaults");
        fs::create_directories(root_ / "patch");
    }
    // Writes one key="value" line per entry in std::map order, which is sorted by key rather than
    // the order of the constants, and leaves out skip; trunc replaces any earlier file.
    static void WriteKeys(const fs::path &path, const Keys &keys, const std::string &skip = {})
    {
        std::ofstream out(path, std::ios::trunc);
        for (const auto &[key, value] : keys) {
            if (key != skip) {
                out << key << "=\"" << value << "\"\n";
            }
        }
    }
    void System(const Keys &version, const Keys &caps = kCapabilities)
    {
        WriteKeys(root_ / "etc.defaults/VERSION", version);
        WriteKeys(root_ / "etc.defaults/vexainfo.conf", caps);
    }
    fs::path PatchFile() const { return root_ / "patch/VERSION"; }
    std::string PatchDir() const { return (root_ / "patch").string(); }
    vxt::TempDir root_{"version"};
};

// Both helpers take the map by value, so the shared constants stay unchanged.
Keys With(Keys keys, const std::string &key, const std::string &value)
{
    keys[key] = value;
    return keys;
}

Keys Without(Keys keys, const std::string &key)
{
    keys.erase(key);
    return keys;
}

// Tells whether a call wrote into a record at all; this works only because every record is
// value-initialized with {} before the call.
bool IsZero(const void *p, size_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

TEST_F(VersionRecords, SystemReadWhole)
{
    System(kSystemVersion);
    UPDT_SYSTEM_INFO info {};
    int err = 0;
    ASSERT_EQ(UPDTGetSystemInfo(root_.c_str(), &info, &err), 0);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(info.majorversion, 5);
    EXPECT_EQ(info.minorversion, 2);
    EXPECT_EQ(info.versioncode, 502);
    EXPECT_EQ(info.buildnumber, 7321);
    EXPECT_EQ(info.buildphase, 0);
    EXPECT_STREQ(info.productversion, "5.2");
    EXPECT_STREQ(info.unique, "vexa_armada_x18");
    EXPECT_STREQ(info.os_name, "VOS");
}

// The expected codes fit major times 100 plus minor % 100 with C's signed remainder: minor 123
// gives 500 + 23 = 523, minor -7 gives 500 - 7 = 493, and minor 0 gives 500.
TEST_F(VersionRecords, SystemVersionCode)
{
    for (auto [minor, code] : {std::pair{"123", 523}, std::pair{"-7", 493}, std::pair{"0", 500}}) {
        SCOPED_TRACE(minor);
        System(With(kSystemVersion, "minorversion", minor));
        UPDT_SYSTEM_INFO info {};
        int err = 0;
        ASSERT_EQ(UPDTGetSystemInfo(root_.c_str(), &info, &err), 0);
        EXPECT_EQ(info.versioncode, code);
    }
}

// A missing productversion reads as an empty string, and both a missing os_name and an
// eleven-character one fall back to "NVO".
TEST_F(VersionRecords, SystemOptionalKeys)
{
    System(Without(kSystemVersion, "productversion"), Without(kCapabilities, "os_name"));
    UPDT_SYSTEM_INFO info {};
    int err = 0;
    ASSERT_EQ(UPDTGetSystemInfo(root_.c_str(), &info, &err), 0);
    EXPECT_STREQ(info.productversion, "");
    EXPECT_STREQ(info.os_name, "NVO");

    System(kSystemVersion, With(kCapabilities, "os_name", "TOOLONGNAME"));
    ASSERT_EQ(UPDTGetSystemInfo(root_.c_str(), &info, &err), 0);
    EXPECT_STREQ(info.os_name, "NVO");
}

// Missing or unreadable values leave the record untouched. A nine-digit build number counts as
// unreadable, while "abc" is read and then refused, so that record is filled. A 33-character
// product version gives code 0 and success.
TEST_F(VersionRecords, SystemFailures)
{
    struct Case {
        const char *name;
        Keys version;
        Keys caps;
        int code;
        bool filled;  // the record is filled only when the values were read but are invalid
    };
    const Case cases[] = {
        {"no unique", kSystemVersion, Without(kCapabilities, "unique"), 8, false},
        {"empty unique", kSystemVersion, With(kCapabilities, "unique", ""), 8, false},
        {"no major version", Without(kSystemVersion, "majorversion"), kCapabilities, 6, false},
        {"no minor version", Without(kSystemVersion, "minorversion"), kCapabilities, 6, false},
        {"no build phase", Without(kSystemVersion, "buildphase"), kCapabilities, 6, false},
        {"no build number", Without(kSystemVersion, "buildnumber"), kCapabilities, 6, false},
        {"nine-digit build number", With(kSystemVersion, "buildnumber", "123456789"), kCapabilities, 6, false},
        {"product version too long", With(kSystemVersion, "productversion", std::string(33, '9')), kCapabilities, 0,
         true},
        {"build number not a number", With(kSystemVersion, "buildnumber", "abc"), kCapabilities, 6, true},
        {"version code 99", With(With(kSystemVersion, "majorversion", "0"), "minorversion", "99"), kCapabilities, 6,
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        System(c.version, c.caps);
        UPDT_SYSTEM_INFO info {};
        int err = 0;
        EXPECT_EQ(UPDTGetSystemInfo(root_.c_str(), &info, &err), c.code == 0 ? 0 : -1);
        EXPECT_EQ(err, c.code);
        EXPECT_EQ(!IsZero(&info, sizeof(info)), c.filled);
    }
}

// With neither file present the code is 8, so the capabilities file is read before VERSION; once
// it exists, the missing VERSION gives 6, and the record stays untouched throughout.
TEST_F(VersionRecords, SystemMissingFiles)
{
    UPDT_SYSTEM_INFO info {};
    int err = 0;
    EXPECT_EQ(UPDTGetSystemInfo(root_.c_str(), &info, &err), -1);
    EXPECT_EQ(err, 8);
    WriteKeys(root_ / "etc.defaults/vexainfo.conf", kCapabilities);
    EXPECT_EQ(UPDTGetSystemInfo(root_.c_str(), &info, &err), -1);
    EXPECT_EQ(err, 6);
    EXPECT_TRUE(IsZero(&info, sizeof(info)));
}

// err starts at 42 so that any write to it would show; each null argument must return -1 and leave
// err as it was. The patch directory needs no VERSION for this.
TEST_F(VersionRecords, NullArgumentsLeaveTheCodeAlone)
{
    UPDT_SYSTEM_INFO info {};
    UPDT_PATCH_VERSION version {};
    int err = 42;
    EXPECT_EQ(UPDTGetSystemInfo(nullptr, &info, &err), -1);
    EXPECT_EQ(UPDTGetSystemInfo(root_.c_str(), nullptr, &err), -1);
    EXPECT_EQ(UPDTGetSystemInfo(root_.c_str(), &info, nullptr), -1);
    EXPECT_EQ(UPDTGetPatchVersion(nullptr, &version, &err), -1);
    EXPECT_EQ(UPDTGetPatchVersion(PatchDir().c_str(), nullptr, &err), -1);
    EXPECT_EQ(UPDTGetPatchVersion(PatchDir().c_str(), &version, nullptr), -1);
    EXPECT_EQ(err, 42);
}

TEST_F(VersionRecords, PatchReadWhole)
{
    WriteKeys(PatchFile(), kPatchVersion);
    UPDT_PATCH_VERSION v {};
    int err = 0;
    ASSERT_EQ(UPDTGetPatchVersion(PatchDir().c_str(), &v, &err), 0);
    EXPECT_STREQ(v.unique, "vexa_armada_x18");
    EXPECT_STREQ(v.productversion, "5.3");
    EXPECT_EQ(v.majorversion, 5);
    EXPECT_EQ(v.minorversion, 3);
    EXPECT_EQ(v.buildphase, 2);
    EXPECT_EQ(v.buildnumber, 7400);
    EXPECT_EQ(v.versioncode, 503);
    EXPECT_EQ(v.extractsize, 123456789012LL);
    EXPECT_EQ(v.packageextractsize, 2048);
    EXPECT_EQ(v.indexdbextractsize, 512);
    EXPECT_EQ(v.vexahdpackimgextractsize, 64);
}

// A VERSION that is a link to a regular file elsewhere in the root is read through the link.
TEST_F(VersionRecords, PatchThroughALink)
{
    WriteKeys(root_ / "real-version", kPatchVersion);
    fs::create_symlink(root_ / "real-version", PatchFile());
    UPDT_PATCH_VERSION v {};
    int err = 0;
    EXPECT_EQ(UPDTGetPatchVersion(PatchDir().c_str(), &v, &err), 0);
}

// A missing unique gives 9, and a missing or 128-digit size gives 7, all with the record
// untouched. A missing product version still succeeds. Build number 0 and version code 99 are read
// and then refused, so their record is filled.
TEST_F(VersionRecords, PatchFailures)
{
    struct Case {
        const char *name;
        Keys keys;
        int code;
        bool filled;
    };
    const Case cases[] = {
        {"no unique", Without(kPatchVersion, "unique"), 9, false},
        {"empty unique", With(kPatchVersion, "unique", ""), 9, false},
        {"no major version", Without(kPatchVersion, "majorversion"), 7, false},
        {"no minor version", Without(kPatchVersion, "minorversion"), 7, false},
        {"no build phase", Without(kPatchVersion, "buildphase"), 7, false},
        {"no build number", Without(kPatchVersion, "buildnumber"), 7, false},
        {"no extract size", Without(kPatchVersion, "extractsize"), 7, false},
        {"no package size", Without(kPatchVersion, "packageextractsize"), 7, false},
        {"no index database size", Without(kPatchVersion, "indexdbextractsize"), 7, false},
        {"no image archive size", Without(kPatchVersion, "vexahdpackimgextractsize"), 7, false},
        {"size too long", With(kPatchVersion, "extractsize", std::string(128, '1')), 7, false},
        {"no product version", Without(kPatchVersion, "productversion"), 0, true},
        {"build number zero", With(kPatchVersion, "buildnumber", "0"), 7, true},
        {"version code 99", With(With(kPatchVersion, "majorversion", "0"), "minorversion", "99"), 7, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteKeys(PatchFile(), c.keys);
        UPDT_PATCH_VERSION v {};
        int err = 0;
        EXPECT_EQ(UPDTGetPatchVersion(PatchDir().c_str(), &v, &err), c.code == 0 ? 0 : -1);
        EXPECT_EQ(err, c.code);
        EXPECT_EQ(!IsZero(&v, sizeof(v)), c.filled);
    }
}

TEST_F(VersionRecords, PatchFileNotAcceptable)
{
    struct Case {
        const char *name;
        // Each case prepares the file; captureless lambdas convert to this function pointer.
        void (*make)(const fs::path &file);
    };
    const Case cases[] = {
        {"missing", [](const fs::path &) {}},
        {"empty", [](const fs::path &f) { std::ofstream(f).flush(); }},
        {"directory", [](const fs::path &f) { fs::create_directory(f); }},
        {"no owner read bit",
         [](const fs::path &f) {
             WriteKeys(f, kPatchVersion);
             chmod(f.c_str(), 0044);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears whatever the previous case left, including the directory from the "directory"
        // case, which the next case's write could not replace.
        fs::remove_all(PatchFile());
        c.make(PatchFile());
        UPDT_PATCH_VERSION v {};
        int err = 0;
        EXPECT_EQ(UPDTGetPatchVersion(PatchDir().c_str(), &v, &err), -1);
        EXPECT_EQ(err, 7);
        // None of the four reaches the record, so it must stay all zero.
        EXPECT_TRUE(IsZero(&v, sizeof(v)));
    }
}
