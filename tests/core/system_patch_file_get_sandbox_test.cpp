// Runs inside the appliance sandbox, which captures the unit's syslog lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "vlibc/system.h"
#include "vxtesting/appliance.h"

namespace fs = std::filesystem;

namespace {

// Lines this process logged from the unit since `from`, with the given text.
int Logged(size_t from, const std::string &text)
{
    const auto lines = vxt::SandboxSyslogLines();
    int n = 0;
    // A line counts only if it begins with the unit's source path, since rfind at 0 tests for a
    // prefix, and it also holds text; each match adds the bool's 1.
    for (size_t i = from; i < lines.size(); ++i)
        n += lines[i].rfind("lib/system/system_patch_file_get.cpp:", 0) == 0 && lines[i].find(text) != std::string::npos;
    return n;
}

// Each test gets a fresh directory and is refused outside the sandbox; TearDown keeps the
// directory when a test failed, so it can be examined.
class SystemPatchFileGet : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vxt::InSandbox());
        char szTemplate[] = "/tmp/patch-files.XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_dir = szTemplate;
    }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(m_dir);
    }
    void Touch(const std::string &name) { std::ofstream(m_dir / name) << name; }

    // Runs the listing into a table of `rows` rows; the sorted names or the result.
    int List(int rows, std::vector<std::string> *pNames, int *pCount)
    {
        // One spare row beyond what is passed, filled with 0x7f, acts as a guard: for rows = 32
        // the vector holds 2112 bytes, but only 2048 are offered.
        std::vector<char> table(static_cast<size_t>(rows) * 64 + 64, '\x7f');
        auto rgsz = reinterpret_cast<char(*)[64]>(table.data());
        *pCount = -99;
        // The size is passed in bytes, not rows.
        int rc = VLIBCSystemPatchFileGet(m_dir.c_str(), rgsz, rows * 64, pCount);
        pNames->clear();
        // Rows are read even when the call fails, so a partial table (32 of 33 files) can be
        // checked.
        for (int i = 0; i < std::max(*pCount, 0); ++i)
            pNames->push_back(rgsz[i]);
        std::sort(pNames->begin(), pNames->end());
        // The row after the last whole row is never written.
        EXPECT_TRUE(std::all_of(table.end() - 64, table.end(), [](char c) { return c == '\x7f'; }));
        return rc;
    }
    fs::path m_dir;
};

} // namespace

TEST_F(SystemPatchFileGet, ListsRegularFilesButTheExcludedOnes)
{
    // Of these nine files five are left out, while a change of case or an added suffix keeps a
    // name; with the directory and both links skipped, four remain.
    for (const char *name : {"hda1.tgz", "indexdb.txz", "vexahdpack_img.txz", "checksum.vexa", "RedBoot.msys",
                             "VERSION", "zImage", "HDA1.TGZ", "hda1.tgz.old"})
        Touch(name);
    fs::create_directory(m_dir / "packages");
    std::ofstream(m_dir / "packages" / "inner") << "x";
    fs::create_symlink("VERSION", m_dir / "link-to-file");
    fs::create_symlink("packages", m_dir / "link-to-dir");

    std::vector<std::string> names;
    int count = 0;
    EXPECT_EQ(List(32, &names, &count), 0);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(names, (std::vector<std::string>{"HDA1.TGZ", "VERSION", "hda1.tgz.old", "zImage"}));
}

TEST_F(SystemPatchFileGet, TableSizes)
{
    std::vector<std::string> names;
    int count = 0;
    EXPECT_EQ(List(32, &names, &count), 0) << "empty directory";
    EXPECT_EQ(count, 0);

    for (int i = 0; i < 32; ++i)
        Touch("file" + std::to_string(i));
    // This excluded name takes no row, so the 32 other files fill the 32 rows exactly.
    Touch("checksum.vexa");
    EXPECT_EQ(List(32, &names, &count), 0) << "32 files in 32 rows";
    EXPECT_EQ(count, 32);

    Touch("file32");
    // Only log lines written after this point are counted.
    const size_t from = vxt::SandboxSyslogLines().size();
    EXPECT_EQ(List(32, &names, &count), -7) << "33 files in 32 rows";
    EXPECT_EQ(count, 32);
    EXPECT_EQ(Logged(from, " not enough space for rgszPathInfo[][]"), 1);
}

TEST_F(SystemPatchFileGet, NameTooLongForARowFails)
{
    // 63 characters plus the terminating NUL fill a 64-byte row; 64 characters leave no room.
    Touch(std::string(63, 'a'));
    std::vector<std::string> names;
    int count = 0;
    EXPECT_EQ(List(4, &names, &count), 0) << "63 characters fit";
    EXPECT_EQ(names, std::vector<std::string>{std::string(63, 'a')});

    Touch(std::string(64, 'b'));
    const size_t from = vxt::SandboxSyslogLines().size();
    EXPECT_EQ(List(4, &names, &count), -7) << "64 characters do not";
    // Directory order is unspecified, so the 63-character name may or may not have been stored
    // before the failure.
    EXPECT_LE(count, 1);
    EXPECT_EQ(Logged(from, std::string(64, 'b')), 1);
}

TEST_F(SystemPatchFileGet, BadArgumentsAndMissingDirectory)
{
    char rgsz[2][64];
    int count = 7;
    const size_t from = vxt::SandboxSyslogLines().size();
    // Each null or zero argument gives -1, leaves count at 7 and logs one line, four in all.
    EXPECT_EQ(VLIBCSystemPatchFileGet(nullptr, rgsz, sizeof rgsz, &count), -1);
    EXPECT_EQ(VLIBCSystemPatchFileGet(m_dir.c_str(), nullptr, sizeof rgsz, &count), -1);
    EXPECT_EQ(VLIBCSystemPatchFileGet(m_dir.c_str(), rgsz, 0, &count), -1);
    EXPECT_EQ(VLIBCSystemPatchFileGet(m_dir.c_str(), rgsz, sizeof rgsz, nullptr), -1);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(Logged(from, " parameter cannot be NULL"), 4);
    // A missing directory gives its own code and also leaves count unchanged.
    EXPECT_EQ(VLIBCSystemPatchFileGet((m_dir / "missing").c_str(), rgsz, sizeof rgsz, &count), -5);
    EXPECT_EQ(count, 7);
    EXPECT_EQ(Logged(from, " failed to open " + (m_dir / "missing").string() + " directory"), 1);
}
