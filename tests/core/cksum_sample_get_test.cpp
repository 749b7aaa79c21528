/*
 * Checks VLIBCCksumSampleGet, which stats a path and passes back through pointers a sample offset,
 * the sum of up to four bytes from there and the file's size, returning 0 or a VLIBC error code.
 * The offset pointer is also the input: given -1 the function chooses an offset inside the file,
 * while a stored position, offset plus size, makes it take the same window again. Character
 * devices, FIFOs and empty files get fixed values whatever is given, and a symbolic link is
 * sampled by its offset without being followed. Each test works in its own directory under /tmp.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/cksum.h"
#include "vlibc/error.h"

namespace fs = std::filesystem;

namespace {

// A throwaway directory per test, kept when the test fails.
class CksumSampleGet : public ::testing::Test {
protected:
    void SetUp() override
    {
        char szTemplate[] = "/tmp/cksum-sample.XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_dir = szTemplate;
    }
    void TearDown() override
    {
        if (!HasFailure())
            fs::remove_all(m_dir);
    }
    std::string Write(const std::string &name, const std::string &content)
    {
        std::ofstream(m_dir / name, std::ios::binary) << content;
        return (m_dir / name).string();
    }
    fs::path m_dir;
};

// rc is the return value; offset goes in as the given position and comes back as the sample's
// offset.
struct Sample {
    int rc;
    int offset;
    int sum;
    int size;
};

Sample Take(const std::string &path, int offset)
{
    // sum and size start at -1 so a field the call leaves unset stands out.
    Sample s{0, offset, -1, -1};
    s.rc = VLIBCCksumSampleGet(path.c_str(), &s.offset, &s.sum, &s.size);
    return s;
}

} // namespace

TEST_F(CksumSampleGet, FilesWithoutContentHaveFixedSamples)
{
    ASSERT_EQ(mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    const std::string empty = Write("empty", "");
    struct Row {
        const char *name;
        std::string path;
        Sample expected;
    } rows[] = {
        {"character device", "/dev/null", {0, 130, 1814, 0}},
        {"fifo", (m_dir / "fifo").string(), {0, 51, 1824, 0}},
        {"empty file", empty, {0, 0, 2767, 0}},
    };
    for (const Row &row : rows) {
        // -1, 0 and 12345 must all give the same fixed result for these kinds of file.
        for (int given : {-1, 0, 12345}) {
            Sample s = Take(row.path, given);
            EXPECT_EQ(s.rc, 0) << row.name << " given " << given;
            EXPECT_EQ(s.offset, row.expected.offset) << row.name << " given " << given;
            EXPECT_EQ(s.sum, row.expected.sum) << row.name << " given " << given;
            EXPECT_EQ(s.size, row.expected.size) << row.name << " given " << given;
        }
    }
}

TEST_F(CksumSampleGet, StoredPositionsOfATenByteFile)
{
    // Bytes 1..10, so every window of four has its own sum.
    const std::string file = Write("ten", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10));
    // Position minus the size 10 is the offset: 16 gives 6, the last with four bytes left; 18
    // gives 8, with two left, so the window moves back four to 4; 110 gives 100, past the end; 9
    // gives -1.
    struct Row {
        const char *name;
        int position;
        Sample expected;
    } rows[] = {
        {"offset 0", 10, {0, 0, 1 + 2 + 3 + 4, 10}},
        {"offset 6 is the last whole window", 16, {0, 6, 7 + 8 + 9 + 10, 10}},
        {"offset 8 steps back by four", 18, {0, 4, 5 + 6 + 7 + 8, 10}},
        {"far beyond the end reads short", 110, {VLIBC_ERR_SHORT_READ, 0, 0, 0}},
        {"below the size", 9, {VLIBC_ERR_SAMPLE_POSITION, 0, 0, 0}},
    };
    for (const Row &row : rows) {
        Sample s = Take(file, row.position);
        EXPECT_EQ(s.rc, row.expected.rc) << row.name;
        // After an error the outputs are not checked.
        if (row.expected.rc != 0)
            continue;
        EXPECT_EQ(s.offset, row.expected.offset) << row.name;
        EXPECT_EQ(s.sum, row.expected.sum) << row.name;
        EXPECT_EQ(s.size, row.expected.size) << row.name;
    }
}

TEST_F(CksumSampleGet, SmallFilesAreSampledWhole)
{
    struct Row {
        const char *name;
        std::string content;
        int sum;
    } rows[] = {
        {"one byte", "\xff", 0xff},
        {"two bytes", "\x10\xf0", 0x10 + 0xf0},
        {"three bytes", "\x01\x02\x03", 6},
        {"four bytes", "\xff\xff\xff\xff", 1020},
    };
    for (const Row &row : rows) {
        const std::string file = Write("small", row.content);
        // Every call given -1 must choose offset 0 for files of four bytes or fewer and sum all
        // their bytes.
        for (int i = 0; i < 8; ++i) {
            Sample s = Take(file, -1);
            ASSERT_EQ(s.rc, 0) << row.name;
            EXPECT_EQ(s.offset, 0) << row.name;
            EXPECT_EQ(s.sum, row.sum) << row.name;
            EXPECT_EQ(s.size, static_cast<int>(row.content.size())) << row.name;
        }
    }
}

// What a writer records must be what a reader finds again, for every size.
TEST_F(CksumSampleGet, StoredPositionReproducesTheWritersSample)
{
    std::string content;
    for (int i = 0; i < 300; ++i)
        content.push_back(static_cast<char>((i * 37 + 11) & 0xff));
    // Sizes 1, 8, 15 up to 295.
    for (size_t size = 1; size <= content.size(); size += 7) {
        const std::string file = Write("f", content.substr(0, size));
        for (int i = 0; i < 5; ++i) {
            Sample written = Take(file, -1);
            ASSERT_EQ(written.rc, 0) << "size " << size;
            ASSERT_GE(written.offset, 0) << "size " << size;
            ASSERT_LT(written.offset, static_cast<int>(size)) << "size " << size;
            // Offset plus size is what a list stores; reading it back must land on the same window
            // and sum.
            Sample read = Take(file, written.offset + written.size);
            ASSERT_EQ(read.rc, 0) << "size " << size;
            EXPECT_EQ(read.offset, written.offset) << "size " << size;
            EXPECT_EQ(read.sum, written.sum) << "size " << size;
            EXPECT_EQ(read.size, static_cast<int>(size)) << "size " << size;
        }
    }
}

TEST_F(CksumSampleGet, SymbolicLinkIsSampledByItsOffsetNotFollowed)
{
    const fs::path link = m_dir / "link";
    fs::create_symlink("target-1234", link);  // 11 characters
    // 16 minus the 11 characters of the link text gives offset 5; a link's sum is its offset, its
    // target never read.
    Sample s = Take(link.string(), 11 + 5);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.offset, 5);
    EXPECT_EQ(s.sum, 5);
    EXPECT_EQ(s.size, 11);

    Sample fresh = Take(link.string(), -1);
    EXPECT_EQ(fresh.rc, 0);
    EXPECT_GE(fresh.offset, 0);
    EXPECT_LT(fresh.offset, 11);
    EXPECT_EQ(fresh.sum, fresh.offset);
    EXPECT_EQ(fresh.size, 11);
}

TEST_F(CksumSampleGet, FailuresOfTheFile)
{
    EXPECT_EQ(Take((m_dir / "missing").string(), -1).rc, VLIBC_ERR_STAT);

    // A size the list cannot hold: no sample, and never a read past four bytes.
    const fs::path big = m_dir / "big";
    // 0x80000000 bytes does not fit an int size, so the call fails whether it chooses the offset
    // or is given one.
    ASSERT_EQ(truncate(Write("big", "").c_str(), 0x80000000LL), 0);
    EXPECT_EQ(Take(big.string(), -1).rc, VLIBC_ERR_STAT);
    EXPECT_EQ(Take(big.string(), 0x7fffffff).rc, VLIBC_ERR_STAT);

    const fs::path bigLow = m_dir / "below-2g";
    // 0x7fffffff still fits; the sparse file reads as zeros, so the sum is 0.
    ASSERT_EQ(truncate(Write("below-2g", "").c_str(), 0x7fffffffLL), 0);
    Sample s = Take(bigLow.string(), -1);
    EXPECT_EQ(s.rc, 0);
    EXPECT_EQ(s.size, 0x7fffffff);
    EXPECT_EQ(s.sum, 0);

    int offset = -1, sum = 0, size = 0;
    // A null path or a null offset pointer gives a nonzero result.
    EXPECT_NE(VLIBCCksumSampleGet(nullptr, &offset, &sum, &size), 0);
    EXPECT_NE(VLIBCCksumSampleGet(bigLow.c_str(), nullptr, &sum, &size), 0);
}
