// File helpers on throwaway directories: log lines, directory listing, pattern matching,
// regular-file test and touch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/list.h"
#include "vxtesting/test_data.h"

namespace fs = std::filesystem;

namespace {

class FileHelpers : public ::testing::Test {
protected:
    // Full path of name inside the throwaway directory, in the form the C functions take.
    std::string Path(const std::string &name) const { return (dir_ / name).string(); }
    void Write(const std::string &name, const std::string &content) const
    {
        // Binary mode writes content byte for byte, with no translation of line feeds, so the
        // exact comparisons of file content hold.
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }
    std::string Read(const std::string &name) const
    {
        std::ifstream in(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Each test gets a fresh directory, so names such as "log" or "sub" cannot collide between
    // tests.
    vxt::TempDir dir_{"file-helpers"};
};

// Copies the list's entries into a vector and sorts it, because a directory is listed in no fixed
// order and the expected names are given sorted.
std::vector<std::string> Names(const VLIBC_STR_LIST *list)
{
    std::vector<std::string> names;
    for (int i = 0; i < list->count; ++i) {
        names.emplace_back(VLIBCListGet(list, i));
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct ListDeleter {
    void operator()(VLIBC_STR_LIST *list) const { VLIBCListFree(list); }
};

}  // namespace

TEST_F(FileHelpers, LogSetAppendsExactlyOneLineFeed)
{
    EXPECT_EQ(VLIBCErrorLogSet(Path("log").c_str(), "first"), 0);
    EXPECT_EQ(VLIBCErrorLogSet(Path("log").c_str(), "second\n"), 0);
    // One line feed is appended to every message, whether or not it already ends in one: "first"
    // becomes "first\n" and "second\n" becomes "second\n\n".
    EXPECT_EQ(Read("log"), "first\nsecond\n\n");
}

TEST_F(FileHelpers, LogSetFailures)
{
    // The parent directory does not exist, so the open fails and the error code records an open
    // failure, not a bad parameter.
    EXPECT_EQ(VLIBCErrorLogSet(Path("missing/log").c_str(), "x"), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_OPEN);
    EXPECT_EQ(VLIBCErrorLogSet(nullptr, "x"), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(VLIBCErrorLogSet(Path("log").c_str(), nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
}

// A line that never reached the file is a failure, not a success.
TEST_F(FileHelpers, LogSetReportsALineThatCouldNotBeWritten)
{
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no writable /dev/full on this machine";
    }
    // Seeds the error record with an unrelated code, so the check below proves that the call
    // itself set the write error.
    VLIBCErrorSet(0x0100, "x.cpp", 1);
    // /dev/full accepts the open but fails every write with ENOSPC, so only the write step can
    // fail here.
    EXPECT_EQ(VLIBCErrorLogSet("/dev/full", "lost"), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_WRITE);
}

TEST_F(FileHelpers, EnumDirSelectsByKind)
{
    Write("a.cfg", "a");
    Write("b.txt", "b");
    fs::create_directory(dir_ / "sub");
    fs::create_symlink(dir_ / "a.cfg", dir_ / "link.cfg");
    // The dangling link appears in none of the expected lists, while link.cfg does, so links are
    // listed by what they resolve to.
    fs::create_symlink(dir_ / "gone", dir_ / "dangling");
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = Path("sock");
    // Binding is skipped when the path is too long for sun_path; the socket entry is then absent,
    // and no case expects it either way.
    if (sockPath.size() < sizeof(addr.sun_path)) {
        memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
        ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    }
    close(sock);

    struct Case {
        const char *name;
        unsigned flags;
        const char *pattern;
        std::vector<std::string> expected;
    };
    // The FIFO, the socket and the dangling link appear in no list: only directories and regular
    // files, links included by their target, are returned, and flags 0 selects both kinds.
    const Case cases[] = {
        {"both kinds by default", 0, nullptr, {"a.cfg", "b.txt", "link.cfg", "sub"}},
        {"regular files only", VLIBC_FILE_ENUM_REG, nullptr, {"a.cfg", "b.txt", "link.cfg"}},
        {"directories only", VLIBC_FILE_ENUM_DIR, nullptr, {"sub"}},
        {"both flags", VLIBC_FILE_ENUM_DIR | VLIBC_FILE_ENUM_REG, nullptr, {"a.cfg", "b.txt", "link.cfg", "sub"}},
        {"suffix pattern", VLIBC_FILE_ENUM_REG | VLIBC_LINE_MATCH_SUFFIX, ".cfg", {"a.cfg", "link.cfg"}},
        {"case-blind prefix", VLIBC_LINE_MATCH_PREFIX | VLIBC_LINE_MATCH_NOCASE, "S", {"sub"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<VLIBC_STR_LIST, ListDeleter> list(VLIBCListAlloc(512));
        // The call takes the list's address and may replace the list while growing it, so
        // ownership is handed over as a raw pointer and taken back after the call, whatever
        // pointer comes back.
        VLIBC_STR_LIST *raw = list.release();
        const int count = VLIBCFileEnumDir(dir_.c_str(), c.pattern, &raw, c.flags);
        list.reset(raw);
        EXPECT_EQ(count, static_cast<int>(c.expected.size()));
        EXPECT_EQ(Names(list.get()), c.expected);
    }
}

TEST_F(FileHelpers, EnumDirCountsEntriesAlreadyInTheList)
{
    Write("x", "");
    Write("y", "");
    VLIBC_STR_LIST *list = VLIBCListAlloc(512);
    ASSERT_NE(list, nullptr);
    for (const char *name : {"one", "two", "three"}) {
        ASSERT_GE(VLIBCListAppend(&list, name), 0);
    }
    // The count returned is the list's total, the 3 entries already in it plus the 2 files, not
    // only what this call added.
    EXPECT_EQ(VLIBCFileEnumDir(dir_.c_str(), nullptr, &list, 0), 5);
    VLIBCListFree(list);
}

TEST_F(FileHelpers, EnumDirGrowsTheListWhenFull)
{
    // A hundred long names are meant to fill the list allocated here, so the call must grow it,
    // which it can do only because it gets the list's address.
    for (int i = 0; i < 100; ++i) {
        Write("file-with-a-rather-long-name-" + std::to_string(i), "");
    }
    VLIBC_STR_LIST *list = VLIBCListAlloc(512);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(VLIBCFileEnumDir(dir_.c_str(), nullptr, &list, VLIBC_FILE_ENUM_REG), 100);
    EXPECT_EQ(list->count, 100);
    VLIBCListFree(list);
}

TEST_F(FileHelpers, EnumDirFailures)
{
    VLIBC_STR_LIST *list = VLIBCListAlloc(512);
    ASSERT_NE(list, nullptr);
    // A missing directory is an open failure, kept apart from the bad-parameter cases below.
    EXPECT_EQ(VLIBCFileEnumDir(Path("missing").c_str(), nullptr, &list, 0), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_OPEN);
    struct Case {
        const char *name;
        const char *dir;
        VLIBC_STR_LIST **list;
        unsigned flags;
    };
    VLIBC_STR_LIST *none = nullptr;
    // Each is refused as a bad parameter: a null directory, a null list address, an address
    // holding no list, and flags with the invalid bit set.
    const Case cases[] = {
        {"null directory", nullptr, &list, 0},
        {"null list address", dir_.c_str(), nullptr, 0},
        {"no list", dir_.c_str(), &none, 0},
        {"bit 31", dir_.c_str(), &list, VLIBC_FLAGS_INVALID_BIT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Seeded again with an unrelated code, so each row must set the bad-parameter code itself.
        VLIBCErrorSet(0x0100, "x.cpp", 1);
        EXPECT_EQ(VLIBCFileEnumDir(c.dir, nullptr, c.list, c.flags), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    }
    VLIBCListFree(list);
}

TEST(FileLineMatch, Table)
{
    struct Case {
        const char *name;
        const char *text;
        const char *pattern;
        unsigned flags;
        int expected;
    };
    // Lines starting with # or ; are comments and never match, even with an empty pattern, while
    // an empty pattern matches any other line, an empty one included.
    const Case cases[] = {
        {"anywhere", "abcdef", "cde", 0, 1},
        {"anywhere, absent", "abcdef", "xyz", 0, 0},
        {"empty pattern", "abc", "", 0, 1},
        {"empty pattern, empty text", "", "", 0, 1},
        {"hash comment", "#abc", "abc", 0, 0},
        {"hash comment, hash pattern", "#", "#", 0, 0},
        {"semicolon comment", ";abc", "", 0, 0},
        {"prefix", "abcdef", "abc", VLIBC_LINE_MATCH_PREFIX, 1},
        {"prefix elsewhere", "xabc", "abc", VLIBC_LINE_MATCH_PREFIX, 0},
        {"suffix", "a.cfg", ".cfg", VLIBC_LINE_MATCH_SUFFIX, 1},
        {"suffix before line feed", "a.cfg\n", ".cfg", VLIBC_LINE_MATCH_SUFFIX, 1},
        {"suffix not at end", "a.cfg.bak", ".cfg", VLIBC_LINE_MATCH_SUFFIX, 0},
        {"suffix longer than text", "cfg", ".cfg", VLIBC_LINE_MATCH_SUFFIX, 0},
        {"prefix wins over suffix", "abc.cfg", "abc", VLIBC_LINE_MATCH_PREFIX | VLIBC_LINE_MATCH_SUFFIX, 1},
        {"prefix wins, suffix only", "x.cfg", ".cfg", VLIBC_LINE_MATCH_PREFIX | VLIBC_LINE_MATCH_SUFFIX, 0},
        {"case differs", "Hello", "hello", 0, 0},
        {"case ignored", "Hello", "hELLO", VLIBC_LINE_MATCH_NOCASE, 1},
        {"case ignored, sharp s", "Grüße", "ÜSSE", VLIBC_LINE_MATCH_NOCASE | VLIBC_LINE_MATCH_SUFFIX, 1},
        // The upper-case form of this letter needs more bytes than the letter: it is compared as empty.
        {"upper form does not fit", "\u0149", "N", VLIBC_LINE_MATCH_NOCASE, 0},
        {"upper form does not fit, empty pattern", "\u0149", "", VLIBC_LINE_MATCH_NOCASE, 1},
        {"case ignored, umlaut", "über", "ÜB", VLIBC_LINE_MATCH_NOCASE | VLIBC_LINE_MATCH_PREFIX, 1},
    };
    // With both prefix and suffix set, the prefix test alone decides, so "x.cfg" gives 0 though it
    // ends in ".cfg"; for a suffix, one trailing line feed in the text is ignored.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VLIBCFileLineMatch(c.text, c.pattern, c.flags), c.expected);
    }
}

TEST(FileLineMatch, BadParameters)
{
    // Each tuple holds one bad input; the result is 0, the same as a mismatch, so only the error
    // code tells a rejected call from a line that did not match.
    for (auto [text, pattern, flags] : {std::tuple{(const char *)nullptr, "a", 0u}, std::tuple{"a", (const char *)nullptr, 0u},
                                        std::tuple{"a", "a", VLIBC_FLAGS_INVALID_BIT}}) {
        VLIBCErrorSet(0x0100, "x.cpp", 1);
        EXPECT_EQ(VLIBCFileLineMatch(text, pattern, flags), 0);
        EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    }
}

TEST_F(FileHelpers, IsRegular)
{
    Write("file", "x");
    fs::create_directory(dir_ / "dir");
    fs::create_symlink(dir_ / "file", dir_ / "link");
    fs::create_symlink(dir_ / "gone", dir_ / "dangling");
    EXPECT_EQ(VLIBCFileIsRegular(Path("file").c_str()), 1);
    // Links are followed: a link to a regular file counts as one, while a dangling link gives 0,
    // the same as a missing path.
    EXPECT_EQ(VLIBCFileIsRegular(Path("link").c_str()), 1);
    EXPECT_EQ(VLIBCFileIsRegular(Path("dir").c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular(Path("dangling").c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular(Path("missing").c_str()), 0);
    EXPECT_EQ(VLIBCFileIsRegular(nullptr), 0);
}

TEST_F(FileHelpers, TouchCreatesAnEmptyFileAndLeavesAnExistingOneAlone)
{
    EXPECT_EQ(VLIBCFileTouch(Path("new").c_str()), 0);
    EXPECT_TRUE(fs::is_regular_file(dir_ / "new"));
    EXPECT_EQ(fs::file_size(dir_ / "new"), 0u);

    Write("old", "content");
    // Both times are set to a fixed old second count, so a touch that updated them would show; the
    // checks below show that an existing file keeps its time and its content.
    const timespec old[2] = {{1000000, 0}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, Path("old").c_str(), old, 0), 0);
    EXPECT_EQ(VLIBCFileTouch(Path("old").c_str()), 0);
    struct stat st {};
    ASSERT_EQ(stat(Path("old").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
    EXPECT_EQ(Read("old"), "content");
}

// Markers are made in world-writable /tmp: a planted link must not make the touch create or
// write a file elsewhere, and a planted FIFO must not make it hang.
TEST_F(FileHelpers, TouchRefusesWhatIsNotARegularFile)
{
    fs::create_directory(dir_ / "dir");
    // planted points at a name that does not exist; following it would create victim, which the
    // check after the loop rules out.
    fs::create_symlink(dir_ / "victim", dir_ / "planted");
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    for (const char *name : {"dir", "planted", "fifo"}) {
        SCOPED_TRACE(name);
        // Each entry is refused with -1, without blocking on the FIFO and without creating the
        // link's target.
        EXPECT_EQ(VLIBCFileTouch(Path(name).c_str()), -1);
    }
    EXPECT_FALSE(fs::exists(dir_ / "victim"));

    VLIBCErrorSet(0x0100, "x.cpp", 1);
    EXPECT_EQ(VLIBCFileTouch(nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
}
