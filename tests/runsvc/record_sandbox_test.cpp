// The records of interrupted updates: what is written is read back whole, what an earlier build
// wrote is still read, and nothing else standing at a record's name is taken for one.
#include "updt/record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The record's file name; kPath is where every test looks for it.
constexpr const char *kName = "interrupted-test";
const std::filesystem::path kPath = std::filesystem::path(UPDT_RECORD_DIR) / kName;

// Writes raw text at the record's path, bypassing UPDTRecordWrite, so the reader can be fed
// hand-made or malformed content.
void Put(const std::string &text)
{
    std::filesystem::create_directories(UPDT_RECORD_DIR);
    std::ofstream(kPath, std::ios::binary | std::ios::trunc) << text;
}

// Returns the file's bytes unchanged, or an empty string when it cannot be opened; used to prove a
// refused file was left as it was.
std::string Get()
{
    std::ifstream in(kPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Record : public ::testing::Test {
protected:
    // Removing the whole directory leaves each test with neither record nor directory, which the
    // first read in NoneIsNoRecord depends on.
    void SetUp() override { std::filesystem::remove_all(UPDT_RECORD_DIR); }
};

TEST_F(Record, WrittenRecordIsReadBackWhole)
{
    UPDT_RECORD record;
    record.dir = "/volume1/upd@te/b@ckup";
    // Items are given as name, offset, size, digest. Each line is written as the digest in 16 hex
    // digits, offset and size in decimal, then the name to the end of the line. For example,
    // 0xF8040000 becomes 4161011712 and 0x200000 becomes 2097152, and a name may hold blanks.
    record.items = {{"zImage", 0xF8040000, 0x200000, 0x0123456789abcdefULL},
                    {"name with blanks", 0, 7, 0},
                    {"FIS directory", 0xF8FE0000, 0x10000, ~0ULL}};
    ASSERT_TRUE(UPDTRecordWrite("test", kName, record));
    struct stat st {};
    ASSERT_EQ(stat(kPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(UPDT_RECORD_DIR, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(Get(), "updater record 2\ndir /volume1/upd@te/b@ckup\n"
                     "item 0123456789abcdef 4161011712 2097152 zImage\n"
                     "item 0000000000000000 0 7 name with blanks\n"
                     "item ffffffffffffffff 4177395712 65536 FIS directory\n"
                     "end\n");
    UPDT_RECORD read;
    ASSERT_EQ(UPDTRecordRead("test", kName, read), 1);
    EXPECT_EQ(read.dir, record.dir);
    EXPECT_FALSE(read.legacy);
    ASSERT_EQ(read.items.size(), record.items.size());
    for (size_t i = 0; i < read.items.size(); ++i) {
        EXPECT_EQ(read.items[i].name, record.items[i].name);
        EXPECT_EQ(read.items[i].offset, record.items[i].offset);
        EXPECT_EQ(read.items[i].size, record.items[i].size);
        EXPECT_EQ(read.items[i].digest, record.items[i].digest);
    }
    // No .interrupted-test.new file is left beside the record once the write has succeeded.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(UPDT_RECORD_DIR) / ".interrupted-test.new"));
}

TEST_F(Record, EarlierLayoutIsStillRead)
{
    // The earlier layout is a header line followed by a single directory line; it reads with
    // legacy set and no items.
    Put("updater flash backup 1\n/volume2/upd@te/b@ckup\n");
    UPDT_RECORD read;
    ASSERT_EQ(UPDTRecordRead("test", kName, read), 1);
    EXPECT_EQ(read.dir, "/volume2/upd@te/b@ckup");
    EXPECT_TRUE(read.legacy);
    EXPECT_TRUE(read.items.empty());
}

// A missing directory and an empty one both read as 0, no record, and dropping with a null
// directory succeeds when nothing stands there.
TEST_F(Record, NoneIsNoRecord)
{
    UPDT_RECORD read;
    EXPECT_EQ(UPDTRecordRead("test", kName, read), 0);
    std::filesystem::create_directories(UPDT_RECORD_DIR);
    EXPECT_EQ(UPDTRecordRead("test", kName, read), 0);
    EXPECT_TRUE(UPDTRecordDrop("test", kName, nullptr));
}

// Whatever is not a whole record of this updater is refused and left standing: a cut-short file,
// a stranger's text, a link, a file with a second name, a record that would overflow a path.
TEST_F(Record, WhatIsNotARecordIsLeftAsItIs)
{
    const std::string good = "updater record 2\ndir /volume1/upd@te/b@ckup\nitem 0000000000000001 0 1 a\nend\n";
    struct Row {
        const char *name;
        std::string text;
    } const rows[] = {
        {"no end line", good.substr(0, good.size() - 4)},
        {"text after the end", good + "item 0000000000000001 0 1 b\n"},
        {"relative directory", "updater record 2\ndir volume1/b@ckup\nend\n"},
        {"short digest", "updater record 2\ndir /v/b\nitem 01 0 1 a\nend\n"},
        {"number with a sign", "updater record 2\ndir /v/b\nitem 0000000000000001 -1 1 a\nend\n"},
        {"item without a name", "updater record 2\ndir /v/b\nitem 0000000000000001 0 1 \nend\n"},
        {"unknown line", "updater record 2\ndir /v/b\nstep 3\nend\n"},
        {"earlier layout with more lines", "updater flash backup 1\n/v/b\n/w/b\n"},
        {"a stranger's text", "hello\n"},
        {"empty", ""},
        {"directory path too long", "updater record 2\ndir /" + std::string(300, 'a') + "\nend\n"},
    };
    // Every row must fail to read with dir left empty and fail to drop. It must still hold its
    // exact text afterwards.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Put(r.text);
        UPDT_RECORD read;
        EXPECT_EQ(UPDTRecordRead("test", kName, read), -1);
        EXPECT_TRUE(read.dir.empty());
        EXPECT_FALSE(UPDTRecordDrop("test", kName, "/v/b")) << "what it names cannot be told";
        EXPECT_EQ(Get(), r.text);
    }
    // Beside them, the whole record is taken.
    Put(good);
    UPDT_RECORD read;
    // The same directory accepts a whole record, so the refusals above come from the content
    // alone.
    EXPECT_EQ(UPDTRecordRead("test", kName, read), 1);

    // A second name, a link, another owner.
    std::filesystem::remove(std::filesystem::path(UPDT_RECORD_DIR) / "second");
    // The hard link gives the record a second name; that alone makes it unreadable.
    ASSERT_EQ(link(kPath.c_str(), (std::filesystem::path(UPDT_RECORD_DIR) / "second").c_str()), 0);
    EXPECT_EQ(UPDTRecordRead("test", kName, read), -1);
    std::filesystem::remove(std::filesystem::path(UPDT_RECORD_DIR) / "second");
    Put(good);
    // chown to uid 1000 leaves the content whole but gives the record another owner.
    ASSERT_EQ(chown(kPath.c_str(), 1000, 1000), 0);
    EXPECT_EQ(UPDTRecordRead("test", kName, read), -1);
    std::filesystem::remove(kPath);
    // A symbolic link at the record's name is refused even though it points at a readable file.
    std::filesystem::create_symlink("/etc/passwd", kPath);
    EXPECT_EQ(UPDTRecordRead("test", kName, read), -1);
}

// The record is trusted only in a directory nobody else may write into.
TEST_F(Record, DirectoryOfAnotherIsNotTrusted)
{
    std::filesystem::create_directories(UPDT_RECORD_DIR);
    Put("updater record 2\ndir /v/b\nend\n");
    // A world-writable directory makes both reading and writing fail; back at 0755, the same file
    // reads as 1 again.
    ASSERT_EQ(chmod(UPDT_RECORD_DIR, 0777), 0);
    UPDT_RECORD read;
    EXPECT_EQ(UPDTRecordRead("test", kName, read), -1);
    UPDT_RECORD record;
    record.dir = "/v/b";
    EXPECT_FALSE(UPDTRecordWrite("test", kName, record));
    ASSERT_EQ(chmod(UPDT_RECORD_DIR, 0755), 0);
    EXPECT_EQ(UPDTRecordRead("test", kName, read), 1);
}

TEST_F(Record, DropRemovesOnlyTheRecordNamingTheDirectory)
{
    UPDT_RECORD record;
    record.dir = "/volume1/upd@te/b@ckup";
    ASSERT_TRUE(UPDTRecordWrite("test", kName, record));
    // A directory that differs from the record's leaves the file in place and still returns true;
    // a null directory drops whatever record stands there.
    EXPECT_TRUE(UPDTRecordDrop("test", kName, "/volume2/upd@te/b@ckup"));
    EXPECT_TRUE(std::filesystem::exists(kPath)) << "another run's record stays";
    EXPECT_TRUE(UPDTRecordDrop("test", kName, "/volume1/upd@te/b@ckup"));
    EXPECT_FALSE(std::filesystem::exists(kPath));
    ASSERT_TRUE(UPDTRecordWrite("test", kName, record));
    EXPECT_TRUE(UPDTRecordDrop("test", kName, nullptr));
    EXPECT_FALSE(std::filesystem::exists(kPath));
}

TEST_F(Record, UnwritableRecordIsRefusedBeforeAnythingIsWritten)
{
    UPDT_RECORD record;
    record.dir = "/v/b";
    // A name with a line break, an empty name and a relative directory are each refused, and no
    // file is created.
    record.items = {{"line\nbreak", 0, 1, 1}};
    EXPECT_FALSE(UPDTRecordWrite("test", kName, record));
    record.items = {{"", 0, 1, 1}};
    EXPECT_FALSE(UPDTRecordWrite("test", kName, record));
    record.items.clear();
    record.dir = "relative";
    EXPECT_FALSE(UPDTRecordWrite("test", kName, record));
    EXPECT_FALSE(std::filesystem::exists(kPath));
}

}  // namespace

namespace {

// The digest an item carries is 64-bit FNV-1a, so that a copy of the same bytes read in any pieces
// has the digest recorded for the original.
TEST(RecordDigest, IsFnv1aOfTheBytesHoweverTheyArePieced)
{
    // Under FNV-1a, no bytes leave the seed unchanged, so the first expectation fixes the seed's
    // value. Digesting two bytes and passing that result as the seed for the other four gives the
    // whole string's value, while the reversed bytes give another.
    const std::string text = "foobar";
    EXPECT_EQ(UPDTRecordDigest(UPDT_RECORD_DIGEST_SEED, "", 0), 0xcbf29ce484222325ULL);
    EXPECT_EQ(UPDTRecordDigest(UPDT_RECORD_DIGEST_SEED, "a", 1), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(UPDTRecordDigest(UPDT_RECORD_DIGEST_SEED, text.data(), text.size()), 0x85944171f73967e8ULL);
    const std::uint64_t first = UPDTRecordDigest(UPDT_RECORD_DIGEST_SEED, text.data(), 2);
    EXPECT_EQ(UPDTRecordDigest(first, text.data() + 2, text.size() - 2), 0x85944171f73967e8ULL);
    EXPECT_NE(UPDTRecordDigest(UPDT_RECORD_DIGEST_SEED, "raboof", 6), 0x85944171f73967e8ULL);
}

// Bytes kept whole with a record (the flash's directory records) come back as written: one line
// of hex digits; a line that is not whole bytes of hex digits, or a second one, is no record.
TEST(RecordBytes, KeptBytesAreReadBackAndOnlyWholeHexIsTaken)
{
    std::filesystem::remove_all(UPDT_RECORD_DIR);
    UPDT_RECORD record;
    record.dir = "/v/b";
    record.items = {{"FIS Directory", 0x3F0000, 0x10000, 7}};
    // Each byte is written as two lowercase hex digits, 0x7f as 7f and 0xff as ff, on one bytes
    // line before end.
    record.bytes = {0x00, 0x7f, 0x80, 0xff, 'F', 'I', 'S'};
    ASSERT_TRUE(UPDTRecordWrite("test", kName, record));
    EXPECT_EQ(Get(), "updater record 2\ndir /v/b\nitem 0000000000000007 4128768 65536 FIS Directory\n"
                     "bytes 007f80ff464953\nend\n");
    UPDT_RECORD read;
    ASSERT_EQ(UPDTRecordRead("test", kName, read), 1);
    EXPECT_EQ(read.bytes, record.bytes);

    struct Row {
        const char *name;
        std::string text;
    } const rows[] = {
        {"odd count of digits", "updater record 2\ndir /v/b\nbytes 007\nend\n"},
        {"not a hex digit", "updater record 2\ndir /v/b\nbytes 0g\nend\n"},
        {"a sign", "updater record 2\ndir /v/b\nbytes +1\nend\n"},
        {"no digits", "updater record 2\ndir /v/b\nbytes \nend\n"},
        {"two lines", "updater record 2\ndir /v/b\nbytes 00\nbytes 01\nend\n"},
    };
    // Each refused file is left byte for byte as it was written.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        Put(r.text);
        EXPECT_EQ(UPDTRecordRead("test", kName, read), -1);
        EXPECT_EQ(Get(), r.text);
    }
}

}  // namespace
