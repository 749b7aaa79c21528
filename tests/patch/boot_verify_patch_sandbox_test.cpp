// Runs inside the appliance sandbox, with the cksum stand-in at "/usr/bin/cksum".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "boot_patch.h"
#include "vxtesting/appliance.h"
#include "vxtesting/cksum_list.h"

namespace fs = std::filesystem;

TEST(BootVerifyPatch, MatchingAndChangedDirectory)
{
    ASSERT_TRUE(vxt::InSandbox());
    ASSERT_NO_THROW(vxt::CksumStandinInstall());
    // mkdtemp rewrites the XXXXXX in this writable array in place, so szTemplate holds the created
    // directory's path afterwards.
    char szTemplate[] = "/tmp/bootmnt.XXXXXX";
    ASSERT_NE(mkdtemp(szTemplate), nullptr);
    const fs::path dir = szTemplate;
    // The temporary ofstream is flushed and closed at the end of the statement, so each file is
    // complete before its checksum line is made.
    std::ofstream(dir / "zImage", std::ios::binary) << std::string(3000, 'z') << "kernel";
    std::ofstream(dir / "rd.bin", std::ios::binary) << std::string(2000, 'r') << "ramdisk";
    std::vector<vxt::CksumLine> lines{vxt::CksumLineMake(dir, "zImage"), vxt::CksumLineMake(dir, "rd.bin")};
    vxt::CksumListWrite(dir, lines, false);
    EXPECT_EQ(VEXABootVerifyPatch(dir.c_str()), 0);
    // Re-reads the whole sandbox syslog on each call, so the count is cumulative over the test: 0
    // here, then 1 after the failing run below.
    auto failureLines = [] {
        const auto lines = vxt::SandboxSyslogLines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
            return l.rfind("VEXABootVerifyPatch(", 0) == 0 && l.find("): fail to copy checksum file.") != std::string::npos;
        });
    };
    EXPECT_EQ(failureLines(), 0);

    // Same size, one byte changed.
    std::ofstream(dir / "rd.bin", std::ios::binary | std::ios::trunc) << std::string(2000, 'r') << "ramdisK";
    // The rewrite keeps rd.bin at 2007 bytes, so only its content differs from the checksum list.
    EXPECT_EQ(VEXABootVerifyPatch(dir.c_str()), -1);
    EXPECT_EQ(failureLines(), 1);

    // A directory that does not exist, a null path and an empty path are all rejected with -1.
    EXPECT_EQ(VEXABootVerifyPatch((dir / "missing").c_str()), -1);
    EXPECT_EQ(VEXABootVerifyPatch(nullptr), -1);
    EXPECT_EQ(VEXABootVerifyPatch(""), -1);
    // The directory is kept after any failure so its files can be inspected.
    if (!::testing::Test::HasFailure())
        fs::remove_all(dir);
}
