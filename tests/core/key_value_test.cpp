/*
 * Tests the vlibc key-value file functions (reading, writing and checking a key in a file), the
 * line key matcher, the blank-and-quote trimmer and the token splitter. Each test gets its own
 * scratch file in a temporary directory. The fixture builds that file's path and clears the
 * library's error code before every test, and its helpers write and read raw bytes. The table
 * tests rewrite the file and clear the error code before each case, so each case sees only its own
 * input and its own code. Later tests expect the writer to replace the file by rename and keep its
 * mode and owner. They also expect it to refuse a symbolic link it would have to write through, a
 * FIFO, and a file it cannot read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/string.h"
#include "vxtesting/test_data.h"

namespace fs = std::filesystem;

namespace {

// A throwaway directory per test, kept when the test fails so it can be inspected.
class KeyValueFile : public ::testing::Test {
protected:
    // Clearing the error code here keeps a code left by an earlier test from satisfying a later
    // expectation of 0.
    void SetUp() override
    {
        path = (dir / "file.conf").string();
        VLIBCErrorSet(0, nullptr, 0);
    }

    // Binary mode sends bytes such as "\r\n" to the file unchanged. An empty where means the
    // fixture's own file. The temporary stream is closed at the end of the statement, so the file
    // is complete before the next call.
    void Write(const std::string &text, const std::string &where = {}) const
    {
        std::ofstream(where.empty() ? path : where, std::ios::binary) << text;
    }
    // Reads the whole file in binary mode, so expectations compare exact bytes, line feeds
    // included.
    std::string Read() const
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Lists the scratch directory so tests can prove that no temporary file was left behind. The
    // order is unspecified, so callers compare only against a single name or a count.
    std::vector<std::string> DirNames() const
    {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(dir)) {
            names.push_back(e.path().filename().string());
        }
        return names;
    }

    // Constructed with the fixture, so it already exists when SetUp derives path from it.
    vxt::TempDir dir{"kvtest"};
    std::string path;
};

}  // namespace

TEST_F(KeyValueFile, GetKeyValueTable)
{
    // result is the expected return: the value's length plus one when found (for example "value"
    // gives 6), 0 when the key has no value, and -1 on an argument or size error.
    struct Case {
        const char *name;
        const char *text;
        const char *key;
        unsigned flags;
        int size;  // -1: null buffer with size 0 (a size query)
        int result;
        const char *value;  // expected buffer; null: untouched
        int code;
    };
    // A line whose value is empty after the equals sign counts as not found. A single blank counts
    // as a present but empty value (result 1), so presence is decided before trimming.
    const Case cases[] = {
        {"plain", "a=1\nkey=value\n", "key", 0, 64, 6, "value", 0},
        {"quoted key and value with blanks", "\"key\" = \" a b \"\n", "key", 0, 64, 6, " a b ", 0},
        {"only the outer quotes go", "key=\"a\"b\"\n", "key", 0, 64, 4, "a\"b", 0},
        {"tab and carriage return trimmed", "\tkey\t=\tv \r\n", "key", 0, 64, 2, "v", 0},
        {"equals sign only", "key=\n", "key", 0, 64, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
        {"equals sign at end of file", "key=", "key", 0, 64, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
        {"no equals sign", "key\n", "key", 0, 64, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
        {"one blank is an empty value", "key= \n", "key", 0, 64, 1, "", 0},
        {"two quotes are an empty value", "key=\"\"\n", "key", 0, 64, 1, "", 0},
        {"equals before the key", "=key=v\n", "key", 0, 64, 2, "v", 0},
        {"value beginning with equals", "key==v=w\n", "key", 0, 64, 5, "=v=w", 0},
        {"hash comment", "#key=v\n", "key", 0, 64, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
        {"semicolon comment", ";key=v\n", "key", 0, 64, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
        {"blank then hash is a key", " #key=v\n", "#key", 0, 64, 2, "v", 0},
        {"keys are case-sensitive", "Key=v\n", "key", 0, 64, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
        {"missing key", "other=1\n", "key", 0, 64, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
        {"empty file", "", "key", 0, 64, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
        {"first duplicate counts", "key=1\nkey=22\n", "key", 0, 64, 2, "1", 0},
        {"last flag takes the last", "key=1\nkey=22\n", "key", VLIBC_KEY_VALUE_LAST, 64, 3, "22", 0},
        {"last flag skips a line without value", "key=1\nkey=\n", "key", VLIBC_KEY_VALUE_LAST, 64, 2, "1", 0},
        {"first line without value decides", "key=\nkey=2\n", "key", 0, 64, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
        {"other flag bits ignored", "key=v\n", "key", 0x6u, 64, 2, "v", 0},
        {"last line without line feed", "a=1\nkey=v", "key", 0, 64, 2, "v", 0},
        {"exact-size buffer", "key=abc\n", "key", 0, 4, 4, "abc", 0},
        {"one byte short", "key=abc\n", "key", 0, 3, -1, nullptr, VLIBC_ERR_BUFFER_TOO_SMALL},
        {"size zero with a buffer", "key=abc\n", "key", 0, 0, -1, nullptr, VLIBC_ERR_BUFFER_TOO_SMALL},
        {"size query", "key=abc\n", "key", 0, -1, 4, nullptr, 0},
        {"size query of a valueless key", "key=\n", "key", 0, -1, 0, nullptr, VLIBC_ERR_KEY_NOT_FOUND},
        {"flag bit 31", "key=v\n", "key", 0x80000000u, 64, -1, nullptr, VLIBC_ERR_BAD_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Write(c.text);
        VLIBCErrorSet(0, nullptr, 0);
        // 65 '#' bytes plus a terminator, so a buffer the call leaves alone still reads as exactly
        // 65 '#'. Every size tested is at most 64, so writes stay clear of the sentinel end.
        std::vector<char> buffer(66, '#');
        buffer[65] = '\0';
        // A negative size in the table means a size query: a null buffer with size 0, which should
        // return the needed size and write nothing.
        const bool query = c.size < 0;
        EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), c.key, query ? nullptr : buffer.data(), query ? 0 : c.size,
                                       c.flags),
                  c.result);
        EXPECT_EQ(VLIBCErrorCodeGet(), c.code);
        if (c.value) {
            EXPECT_STREQ(buffer.data(), c.value);
        } else {
            // On not found or buffer too small, the call must write nothing, not even a
            // terminator.
            EXPECT_EQ(std::string(buffer.data()), std::string(65, '#'));
        }
    }
}

TEST_F(KeyValueFile, GetKeyValueHasNoLineLengthLimit)
{
    const std::string value(10000, 'v');
    // A 9000-byte comment line followed by a 10000-byte value: both must be read whole, and the
    // expected result is 10001, the value plus its terminator.
    Write("# " + std::string(9000, 'c') + "\nkey=" + value + "\n");
    std::vector<char> buffer(value.size() + 1);
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "key", buffer.data(), static_cast<int>(buffer.size()), 0),
              static_cast<int>(value.size()) + 1);
    EXPECT_EQ(std::string(buffer.data()), value);
}

TEST_F(KeyValueFile, GetKeyValueRefusesBadArgumentsAndMissingFiles)
{
    char buffer[8];
    // SetUp builds the path but writes no file, so this is the missing-file case.
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "k", buffer, 8, 0), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_OPEN) << "missing file";
    // All four calls run while the initializer list is built, before the loop. The error code is
    // therefore checked only once, after all of them.
    for (auto [name, result] : {std::pair{"null path", VLIBCFileGetKeyValue(nullptr, "k", buffer, 8, 0)},
                                std::pair{"null key", VLIBCFileGetKeyValue(path.c_str(), nullptr, buffer, 8, 0)},
                                std::pair{"null buffer with a size", VLIBCFileGetKeyValue(path.c_str(), "k", nullptr, 8, 0)},
                                std::pair{"negative size", VLIBCFileGetKeyValue(path.c_str(), "k", buffer, -1, 0)}}) {
        EXPECT_EQ(result, -1) << name;
    }
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
}

TEST_F(KeyValueFile, SetKeyValueTable)
{
    struct Case {
        const char *name;
        // format null selects the writer's default form, which the cases show as key=value
        // followed by a line feed.
        std::optional<std::string> before;  // nullopt: the file does not exist
        const char *key;
        const char *value;
        const char *format;
        std::string after;
    };
    // The text of a matching line up to and including its equals sign is kept, and the rest
    // becomes the new value plus a line feed. For example, "  key  = old" becomes "  key  =new".
    // Later lines with the key, even valueless ones, are dropped.
    const Case cases[] = {
        {"replaced among other lines", "a=1\nkey=old\nb=2\n", "key", "new", nullptr, "a=1\nkey=new\nb=2\n"},
        {"comments and blanks kept byte for byte", "# c=1\n\n  key  = old\n;key=x\n", "key", "new", nullptr,
         "# c=1\n\n  key  =new\n;key=x\n"},
        {"quoted key text kept", "\"key\"=\"old\"\n", "key", "new", nullptr, "\"key\"=new\n"},
        {"later duplicates dropped", "key=1\na=2\nkey=3\nkey=\n", "key", "new", nullptr, "key=new\na=2\n"},
        {"appended after the last line", "a=1\n", "key", "new", nullptr, "a=1\nkey=new\n"},
        {"appended after a line without line feed", "a=1", "key", "new", nullptr, "a=1\nkey=new\n"},
        {"replaced on a last line without line feed", "a=1\nkey=old", "key", "new", nullptr, "a=1\nkey=new\n"},
        {"empty file gets the entry alone", "", "key", "new", nullptr, "key=new\n"},
        {"quoting format", "a=1\nkey=\"old\"\n", "key", "new value", "%s=\"%s\"\n", "a=1\nkey=\"new value\"\n"},
        {"commented key is not the key", "#key=1\n", "key", "new", nullptr, "#key=1\nkey=new\n"},
        {"key without equals sign", "key\nb=2\n", "key", "new", nullptr, "key=new\nb=2\n"},
        {"equals before the key", "=key=old\n", "key", "new", nullptr, "=key=new\n"},
        {"empty value", "key=old\n", "key", "", nullptr, "key=\n"},
        {"missing file created", std::nullopt, "key", "new", nullptr, "key=new\n"},
        {"missing file with format", std::nullopt, "key", "v", "%s=\"%s\"\n", "key=\"v\"\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a path that does not exist is not an error for fs::remove, so this also
        // prepares the cases that start with no file.
        fs::remove(path);
        if (c.before) {
            Write(*c.before);
        }
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCFileSetKeyValue(path.c_str(), c.key, c.value, c.format), 1);
        EXPECT_EQ(VLIBCErrorCodeGet(), 0);
        EXPECT_EQ(Read(), c.after);
        // The writer's output reads back as what was set ("key=" alone has no value).
        std::vector<char> buffer(64);
        // Reading back must give strlen(value)+1, or 0 for an empty value, since "key=" alone
        // reads as not found.
        EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), c.key, buffer.data(), 64, 0),
                  *c.value ? static_cast<int>(strlen(c.value)) + 1 : 0);
        EXPECT_STREQ(buffer.data(), c.value);
        EXPECT_EQ(DirNames(), std::vector<std::string>{"file.conf"}) << "temporary left behind";
    }
}

TEST_F(KeyValueFile, SetKeyValueKeepsOwnerGroupAndMode)
{
    Write("key=old\n");
    // 02640 includes the setgid bit, and the mode comparison below masks with 07777, so special
    // bits must survive too.
    ASSERT_EQ(chmod(path.c_str(), 02640), 0);
    const bool root = geteuid() == 0;
    // Only root can hand a file to another owner. Otherwise the check is just that the caller's
    // own uid and gid survive.
    if (root) {
        ASSERT_EQ(chown(path.c_str(), 1234, 5678), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);

    EXPECT_EQ(VLIBCFileSetKeyValue(path.c_str(), "key", "new", nullptr), 1);
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // A new inode shows the file was replaced by a new one renamed into place, not rewritten in
    // place, which is why mode and owner must be copied over.
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename";
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (root) {
        EXPECT_EQ(after.st_uid, 1234u);
        EXPECT_EQ(after.st_gid, 5678u);
    }
    EXPECT_EQ(Read(), "key=new\n");
}

TEST_F(KeyValueFile, SetKeyValueFailuresLeaveTheFileAsItWas)
{
    // A directory where the file should be.
    ASSERT_TRUE(fs::create_directory(dir / "sub"));
    // A directory at the path cannot be opened as the file. The call must fail with VLIBC_ERR_OPEN
    // and create nothing inside it.
    EXPECT_EQ(VLIBCFileSetKeyValue((dir / "sub").c_str(), "key", "v", nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_OPEN);
    EXPECT_TRUE(fs::is_empty(dir / "sub"));

    // A path through a regular file fails to open for a reason other than absence.
    Write("key=old\n");
    VLIBCErrorSet(0, nullptr, 0);
    // Opening "file.conf/inner" fails because a path component is a regular file, not because the
    // file is absent. So it must not be treated as a missing file to create.
    EXPECT_EQ(VLIBCFileSetKeyValue((path + "/inner").c_str(), "key", "v", nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_OPEN);

    // The temporary's name does not fit a directory entry: refused, not cut short.
    const std::string longPath = (dir / std::string(250, 'n')).string();
    Write("key=old\n", longPath);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(longPath.c_str(), "key", "new", nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_OPEN);
    std::ifstream in(longPath);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "key=old");
    // Three entries: sub, file.conf and the long name. No temporary may remain.
    EXPECT_EQ(DirNames().size(), 3u);

    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(nullptr, "k", "v", nullptr), -1);
    EXPECT_EQ(VLIBCFileSetKeyValue(path.c_str(), nullptr, "v", nullptr), -1);
    EXPECT_EQ(VLIBCFileSetKeyValue(path.c_str(), "k", nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    // None of the failing calls above may have touched the file written earlier.
    EXPECT_EQ(Read(), "key=old\n");
}

// Files written by root in world-writable /tmp (the message file) may find a
// symbolic link planted at their path: the file it points at is never written.
TEST_F(KeyValueFile, SetKeyValueNeverWritesThroughAPlantedLink)
{
    // The link target sits in the same scratch directory, so a write through the link would show
    // up there.
    const std::string victim = (dir / "victim").string();

    // Dangling link: the file looks missing, but creating it would follow the link.
    ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(path.c_str(), "key", "v", nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_OPEN);
    // symlink_status looks at the victim path itself without following anything, so even a link
    // created at that path would count.
    EXPECT_FALSE(fs::exists(fs::symlink_status(victim))) << "created through the link";
    EXPECT_TRUE(fs::is_symlink(path));

    // Link to an existing file: the link is replaced, the file behind it stays as it was.
    Write("key=old\nother=1\n", victim);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(path.c_str(), "key", "new", nullptr), 1);
    EXPECT_FALSE(fs::is_symlink(path));
    // The writer read the old entries through the link, then put a regular file in the link's
    // place. That is why the new file carries "other=1" while the victim keeps its old content.
    EXPECT_EQ(Read(), "key=new\nother=1\n");
    std::ifstream in(victim, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "key=old\nother=1\n");
}

// Key-value files come from patches, caller's roots and world-writable /tmp. A FIFO planted
// at the path must not hang the reader or the writer, nor feed them lines: both refuse it and
// leave it where it is. The alarm ends the program should a regression block.
TEST_F(KeyValueFile, PlantedFifoIsRefused)
{
    // If a call blocks on the FIFO, the alarm's default action ends the whole test program instead
    // of letting it hang forever.
    alarm(60);
    ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
    VLIBCErrorSet(0, nullptr, 0);
    // Uses the size-query form, so a refusal cannot come from a bad buffer.
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "key", nullptr, 0, 0), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_OPEN);

    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(path.c_str(), "key", "v", nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_OPEN);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(path)));
    // The check function returns 0 for the FIFO, as for a missing file, rather than the default 7.
    EXPECT_EQ(VLIBCFileCheckKeyValue(path.c_str(), "key", "v", 7), 0);
    // Cancels the pending alarm so it cannot fire in a later test.
    alarm(0);
}

// A file the caller may write but not read: the setter must fail without
// truncating it. Root reads everything, so the call runs as another user.
TEST_F(KeyValueFile, SetKeyValueNeverTruncatesAFileItCannotRead)
{
    Write("keep=me\n");
    // 0222 gives write permission only. A non-root owner is also denied reading.
    ASSERT_EQ(chmod(path.c_str(), 0222), 0);
    const uid_t nobody = 65534;
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path.c_str(), nobody, nobody), 0);
        // The child, running as nobody, must be able to search the directory to reach the file.
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    }
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group is dropped before the user, because after setuid to nobody the process could
        // no longer change its group. Exit status 10 marks a failed drop, which is different from
        // 1, a wrong result.
        if (geteuid() == 0 && (setgid(nobody) != 0 || setuid(nobody) != 0)) {
            _exit(10);
        }
        const int result = VLIBCFileSetKeyValue(path.c_str(), "key", "v", nullptr);
        // _exit ends the child without running the test framework's exit handlers or flushing
        // buffers it shares with the parent.
        _exit(result == -1 && VLIBCErrorCodeGet() == VLIBC_ERR_OPEN ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Restores read permission so the parent can check the file was not truncated.
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
    EXPECT_EQ(Read(), "keep=me\n");
}

TEST_F(KeyValueFile, CheckKeyValueTable)
{
    struct Case {
        const char *name;
        std::optional<std::string> text;
        const char *expected;
        int defaultValue;
        int result;
    };
    // 511 uppercase 'Y' against a value of 511 lowercase 'y': the comparison ignores case, and 511
    // characters still fit, while 512 give 0.
    const std::string longUpper(511, 'Y');
    const Case cases[] = {
        {"equal ignoring case", "key=Yes\n", "yes", 7, 1},
        {"differs", "key=no\n", "yes", 7, 0},
        {"empty value differs", "key=\"\"\n", "yes", 7, 0},
        {"no key gives the default", "other=yes\n", "yes", 7, 7},
        {"no value gives the default", "key=\n", "yes", 5, 5},
        {"missing file is 0, not the default", std::nullopt, "yes", 7, 0},
        {"value too long for 512 bytes is 0", "key=" + std::string(512, 'y') + "\n", "yes", 7, 0},
        {"value of 511 bytes fits", "key=" + std::string(511, 'y') + "\n", longUpper.c_str(), 7, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(path);
        if (c.text) {
            Write(*c.text);
        }
        // defaultValue is returned only when the file exists but has no value for the key. A
        // missing file gives 0.
        EXPECT_EQ(VLIBCFileCheckKeyValue(path.c_str(), "key", c.expected, c.defaultValue), c.result);
    }
    VLIBCErrorSet(0, nullptr, 0);
    // A null expected value is refused with 0 and VLIBC_ERR_BAD_PARAMETER, not the default.
    EXPECT_EQ(VLIBCFileCheckKeyValue(path.c_str(), "key", nullptr, 7), 0);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
}

TEST(KeyValueLine, LineKeyMatchTable)
{
    struct Case {
        const char *line;
        const char *key;
        int result;
    };
    // The cases show the matching rules. Leading equals signs and blanks are skipped, and quotes
    // around the key are ignored. A line with no equals sign still matches its whole text.
    // Matching is case-sensitive. A first character of # or ; marks a comment, but after a blank,
    // "#key" is an ordinary key.
    const Case cases[] = {
        {"key=v\n", "key", 1},       {" \"key\" =v\n", "key", 1}, {"==key=v", "key", 1}, {"key\n", "key", 1},
        {"#key=v\n", "key", 0},      {";key=v\n", "key", 0},      {"keyx=v\n", "key", 0}, {"KEY=v\n", "key", 0},
        {" #key=v\n", "#key", 1},    {"=\n", "key", 0},           {"", "key", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Copied into a writable string because the function takes a char pointer and may change
        // the line.
        std::string line = c.line;
        EXPECT_EQ(VLIBCFileLineKeyMatch(line.data(), c.key), c.result);
    }
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCFileLineKeyMatch(nullptr, "k"), 0);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
}

TEST(KeyValueLine, TrimSpaceTable)
{
    struct Case {
        const char *name;
        const char *source;
        const char *trimmed;
    };
    // Only space, tab, carriage return and line feed are trimmed. Then one pair of outer quotes is
    // removed, and nothing inside the quotes is trimmed. The return value is the trimmed length.
    const Case cases[] = {
        {"blanks around", " \t a b \r\n", "a b"},
        {"only trimmed characters", "\t \r\n", ""},
        {"one pair of quotes", " \"x y\" ", "x y"},
        {"only one pair", "\"\"x\"\"", "\"x\""},
        {"nothing trimmed inside quotes", "\" x \"", " x "},
        {"a lone quote stays", "\"", "\""},
        {"two quotes make empty", "\"\"", ""},
        {"other white space stays", "\vx\f", "\vx\f"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A null destination trims in place.
        std::string inPlace = c.source;
        EXPECT_EQ(VLIBCStringTrimSpace(inPlace.data(), nullptr), static_cast<int>(strlen(c.trimmed)));
        EXPECT_STREQ(inPlace.c_str(), c.trimmed);

        std::string source = c.source;
        // Room for the whole source plus terminator, which is the largest result possible. The
        // source must come out unchanged.
        std::vector<char> destination(source.size() + 1, '#');
        EXPECT_EQ(VLIBCStringTrimSpace(source.data(), destination.data()), static_cast<int>(strlen(c.trimmed)));
        EXPECT_STREQ(destination.data(), c.trimmed);
        EXPECT_EQ(source, c.source);
    }

    // A destination inside the source but past its start is refused as overlapping (overlap+1,
    // overlap+5). A destination equal to the source works like in-place trimming and returns 3 for
    // "abc".
    char overlap[] = "  abc";
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCStringTrimSpace(overlap, overlap + 1), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(VLIBCStringTrimSpace(overlap, overlap + 5), -1);
    EXPECT_EQ(VLIBCStringTrimSpace(nullptr, nullptr), -1);
    EXPECT_EQ(VLIBCStringTrimSpace(overlap, overlap), 3);
    EXPECT_STREQ(overlap, "abc");
}

TEST(KeyValueLine, StringSepSkipsEmptyTokens)
{
    // Unlike strsep, runs of separators yield no empty tokens. Once no token is left, the function
    // returns null and sets the cursor to null, and later calls keep returning null.
    char text[] = "==a==b=";
    char *cursor = text;
    EXPECT_STREQ(VLIBCStringSep(&cursor, "="), "a");
    EXPECT_STREQ(VLIBCStringSep(&cursor, "="), "b");
    EXPECT_EQ(VLIBCStringSep(&cursor, "="), nullptr);
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(VLIBCStringSep(&cursor, "="), nullptr);

    char pair[] = "k=v\n";
    cursor = pair;
    EXPECT_STREQ(VLIBCStringSep(&cursor, "="), "k");
    // The separator set may change between calls on the same cursor: "=" ends the key, "\n" ends
    // the value.
    EXPECT_STREQ(VLIBCStringSep(&cursor, "\n"), "v");
    EXPECT_EQ(VLIBCStringSep(&cursor, "\n"), nullptr);

    // A null cursor address or a null separator set returns null.
    EXPECT_EQ(VLIBCStringSep(nullptr, "="), nullptr);
    cursor = pair;
    EXPECT_EQ(VLIBCStringSep(&cursor, nullptr), nullptr);
}
