/*
 * Table-driven checks of two path parsers. VEXAVolumePathParse returns 1 with a number and type
 * for a volume mount path and 0 for anything else. VEXAVolumePathRootGet returns 0 with the root
 * directory and its type, or -1 on failure. Output records are prefilled with -7 so a failing path
 * can be shown to leave them untouched, and separate tests cover null arguments and the root
 * record's length limit.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "vexa/fs.h"
#include "vlibc/error.h"

namespace {

// type is the flag value expected alongside volume; both are ignored for rows that expect 0.
struct ParseCase {
    const char *name;
    std::string path;
    int result;
    int volume;  // checked when result is 1
    int type;
};

// Lets gtest print a failing row by its name instead of its raw bytes.
void PrintTo(const ParseCase &c, std::ostream *pOut)
{
    *pOut << c.name;
}

class VolumePathParse : public testing::TestWithParam<ParseCase> {};

TEST_P(VolumePathParse, ReportsNumberAndType)
{
    const ParseCase &c = GetParam();
    // -7 appears in no row, so still seeing it after a 0 result proves the parser wrote nothing.
    VEXA_VOLUME_INFO info{-7, -7};
    ASSERT_EQ(VEXAVolumePathParse(c.path.c_str(), &info), c.result) << c.path;
    if (c.result == 1) {
        EXPECT_EQ(info.volume, c.volume) << c.path;
        EXPECT_EQ(info.type, c.type) << c.path;
    } else {
        EXPECT_EQ(info.volume, -7) << "out touched for " << c.path;
        EXPECT_EQ(info.type, -7) << "out touched for " << c.path;
    }
}

// The generator names each instance after its row, so names must stay unique identifiers. A plain
// number must end its component (/volume1a is refused), yet /volumeUSBx gives 0 and a bare /volume
// gives 0. A blank and a sign are accepted after USB. 2147483647 is the largest number accepted.
INSTANTIATE_TEST_SUITE_P(
    Paths, VolumePathParse,
    testing::Values(
        ParseCase{"Share", "/volume1/share", 1, 1, 0x01}, ParseCase{"TwoDigits", "/volume12", 1, 12, 0x01},
        ParseCase{"BareVolume", "/volume", 1, 0, 0x01}, ParseCase{"BareVolumeSlash", "/volume/", 1, 0, 0x01},
        ParseCase{"LetterAfterDigits", "/volume1a/x", 0, 0, 0}, ParseCase{"VolumeX", "/volumeX3/a", 1, 3, 0x02},
        ParseCase{"VolumeXLetter", "/volumeXa", 0, 0, 0}, ParseCase{"Usb", "/volumeUSB1/usbshare1", 1, 1, 0x04},
        ParseCase{"UsbWithoutNumber", "/volumeUSBx", 1, 0, 0x04},
        ParseCase{"Sata", "/volumeSATA2/satashare", 1, 2, 0x08}, ParseCase{"Gluster", "/volumeGluster4/x", 1, 4, 0x40},
        ParseCase{"UsbLeadingBlankAndSign", "/volumeUSB -5", 1, -5, 0x04}, ParseCase{"TooShort", "/vol", 0, 0, 0},
        ParseCase{"Home", "/home/x", 0, 0, 0}, ParseCase{"LargestInt", "/volume2147483647", 1, 2147483647, 0x01},
        // Numbers beyond int are not volumes, never wrapped numbers.
        ParseCase{"OverflowingVolume", "/volume2147483648/x", 0, 0, 0},
        ParseCase{"OverflowingUsb", "/volumeUSB99999999999999999999", 0, 0, 0}),
    [](const testing::TestParamInfo<ParseCase> &info) { return info.param.name; });

// The error is cleared before each call, so each check proves that call recorded BAD_PARAMETER.
TEST(VolumePathParseArgs, NullArgumentsRecordBadParameter)
{
    VEXA_VOLUME_INFO info{};
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VEXAVolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VEXAVolumePathParse("/volume1", nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
}

// Here success is 0 and failure -1, the opposite sense to ParseCase's result.
struct RootCase {
    const char *name;
    std::string path;
    int result;
    std::string root;  // checked when result is 0
    int type;
};

void PrintTo(const RootCase &c, std::ostream *pOut)
{
    *pOut << c.name;
}

class VolumePathRootGet : public testing::TestWithParam<RootCase> {};

TEST_P(VolumePathRootGet, FindsTheRoot)
{
    const RootCase &c = GetParam();
    // szRoot starts zeroed and type at -7, so a failing path can be shown to write neither.
    VEXA_VOLUME_ROOT root{};
    root.type = -7;
    ASSERT_EQ(VEXAVolumePathRootGet(c.path.c_str(), &root), c.result) << c.path;
    if (c.result == 0) {
        EXPECT_EQ(std::string(root.szRoot), c.root) << c.path;
        EXPECT_EQ(root.type, c.type) << c.path;
    } else {
        EXPECT_EQ(root.type, -7) << "out touched for " << c.path;
        EXPECT_EQ(root.szRoot[0], '\0') << "out touched for " << c.path;
    }
}

// The share component alone is 8 + 130 = 138 characters, past the 127 the root record holds.
const std::string kLongShare = "usbshare" + std::string(130, 'x');

// Unlike the parser, the root search stops after the digits, so /volume1abc yields /volume1, and a
// snapshot suffix stays part of the root. USB roots need a usbshare component with any suffix.
// SATA roots need a satashare component followed by nothing or a numbered suffix. Other components
// fail.
INSTANTIATE_TEST_SUITE_P(
    Paths, VolumePathRootGet,
    testing::Values(RootCase{"Snapshot", "/volume2.snap_5/dir/file", 0, "/volume2.snap_5", 0x01},
                    RootCase{"Volume", "/volume1/a/b", 0, "/volume1", 0x01},
                    RootCase{"BareVolume", "/volume1", 0, "/volume1", 0x01},
                    RootCase{"LettersAfterNumber", "/volume1abc/x", 0, "/volume1", 0x01},
                    RootCase{"Gluster", "/volumeGluster3/x", 0, "/volumeGluster3", 0x40},
                    RootCase{"VolumeX", "/volumeX2/y", 0, "/volumeX2", 0x02},
                    RootCase{"UsbShareNumbered", "/volumeUSB1/usbshare1-2/x", 0, "/volumeUSB1/usbshare1-2", 0x04},
                    RootCase{"UsbShare", "/volumeUSB1/usbshare1/x", 0, "/volumeUSB1/usbshare1", 0x04},
                    RootCase{"UsbShareAnySuffix", "/volumeUSB1/usbshareABC", 0, "/volumeUSB1/usbshareABC", 0x04},
                    RootCase{"UsbOtherComponent", "/volumeUSB1/photos/x", -1, "", 0},
                    RootCase{"SataShareNumbered", "/volumeSATA1/satashare2-3/x", 0, "/volumeSATA1/satashare2-3", 0x08},
                    RootCase{"SataShare", "/volumeSATA1/satashare/x", 0, "/volumeSATA1/satashare", 0x08},
                    RootCase{"SataShareSuffix", "/volumeSATA1/satashareX/x", -1, "", 0},
                    RootCase{"SataWithoutNumberNumbered", "/volumeSATA/satashare1-2/x", 0, "/volumeSATA/satashare1-2",
                             0x08},
                    RootCase{"SataWithoutNumber", "/volumeSATA/satashare", 0, "/volumeSATA/satashare", 0x08},
                    RootCase{"Home", "/home/x", -1, "", 0}, RootCase{"VolumeWithoutNumber", "/volume/x", -1, "", 0},
                    // A number beyond int matches no pattern.
                    RootCase{"OverflowingVolume", "/volume99999999999/x", -1, "", 0},
                    // A root longer than the record is a failure, not a cut root.
                    RootCase{"RootTooLong", "/volumeUSB1/" + kLongShare + "/x", -1, "", 0}),
    [](const testing::TestParamInfo<RootCase> &info) { return info.param.name; });

TEST(VolumePathRootGetArgs, NullArgumentsRecordBadParameter)
{
    VEXA_VOLUME_ROOT root{};
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VEXAVolumePathRootGet(nullptr, &root), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VEXAVolumePathRootGet("/volume1", nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
}

TEST(VolumePathRootGetArgs, LongestRootThatFitsIsWhole)
{
    // 127 characters fill the record exactly; one more is refused.
    const std::string prefix = "/volumeUSB1/";
    // The prefix's 12 characters plus 8 plus 107 make 127; appending one more y gives 128 and
    // BUFFER_TOO_SMALL.
    const std::string fits = "usbshare" + std::string(127 - prefix.size() - 8, 'y');
    VEXA_VOLUME_ROOT root{};
    ASSERT_EQ(VEXAVolumePathRootGet((prefix + fits).c_str(), &root), 0);
    EXPECT_EQ(std::string(root.szRoot), prefix + fits);
    EXPECT_EQ(VEXAVolumePathRootGet((prefix + fits + "y").c_str(), &root), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BUFFER_TOO_SMALL);
}

}  // namespace
