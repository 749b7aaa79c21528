// Creating directory paths: components, failure points, replacement of non-directories, mode,
// umask and ownership.
#include "vexa/fs.h"
#include "vlibc/error.h"
#include "vxtesting/appliance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class MkdirPTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X's in place, so the template must be a writable array and not
        // a string literal; on success the array holds the new directory's name.
        char templ[] = "/tmp/mkdirp.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        root_ = templ;
        oldCwd_ = fs::current_path();
        fs::current_path(root_);
        // umask returns the previous mask, which is saved for TearDown; 022 gives every test the
        // same mask, so default modes come out predictably.
        oldUmask_ = umask(022);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse order, so later tests in the process see the original umask and
        // working directory.
        umask(oldUmask_);
        fs::current_path(oldCwd_);
        // The temporary tree is deleted only when the test passed, so a failing test leaves its
        // directories in /tmp to inspect.
        if (!HasFailure()) {
            fs::remove_all(root_);
        }
    }
    // Creates or truncates a regular file holding one byte, used to put a non-directory where a
    // directory is expected.
    static void Touch(const std::string &path) { std::ofstream(path) << "x"; }
    static mode_t ModeOf(const std::string &path)
    {
        struct stat st {};
        EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
        // The mask 07777 keeps the permission, setuid, setgid and sticky bits and drops the
        // file-type bits; stat follows symlinks, and a failed stat is reported but still returns
        // the bits of the zeroed struct.
        return st.st_mode & 07777;
    }
    static bool IsDir(const std::string &path) { return fs::is_directory(path); }

    fs::path root_;
    fs::path oldCwd_;
    mode_t oldUmask_ = 022;
};

TEST_F(MkdirPTest, RootPathCreatesNothingAndStopsAfterTheSlash)
{
    const char path[] = "/";
    char *failedAt = nullptr;
    // The arguments after failedAt are, in order, replaceNonDir, uid, gid and mode; -1 leaves the
    // owner or mode to the defaults checked below.
    EXPECT_EQ(VEXAFSMkdirP(path, &failedAt, 0, -1, -1, -1), 0);
    EXPECT_EQ(failedAt, path + 1);
}

// failedAtOffset is where the scan stopped: "a/b/c" ends at 5 (the terminator), while "x/y/" stops
// at 3, on the trailing slash. The cases share the working directory and run in order, so "part
// already there" reuses the "a/b" made by the first case.
TEST_F(MkdirPTest, CreatesEveryMissingComponent)
{
    struct Case {
        const char *name;
        const char *path;
        size_t failedAtOffset;
        const char *deepest;
    } cases[] = {
        {"relative, none existing", "a/b/c", 5, "a/b/c"},
        {"trailing slash stops at it", "x/y/", 3, "x/y"},
        {"doubled slash inside", "p//q", 4, "p/q"},
        {"part already there", "a/b/d", 5, "a/b/d"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char *failedAt = nullptr;
        EXPECT_EQ(VEXAFSMkdirP(c.path, &failedAt, 0, -1, -1, -1), 0);
        EXPECT_EQ(failedAt, c.path + c.failedAtOffset);
        EXPECT_TRUE(IsDir(c.deepest));
    }
    // Absolute paths work the same.
    const std::string abs = (root_ / "abs/one/two").string();
    // Passing nullptr for failedAt shows that the out-parameter is optional.
    EXPECT_EQ(VEXAFSMkdirP(abs.c_str(), nullptr, 0, -1, -1, -1), 0);
    EXPECT_TRUE(IsDir(abs));
}

TEST_F(MkdirPTest, ExistingDirectoryIsLeftAsItIs)
{
    ASSERT_EQ(mkdir("keep", 0700), 0);
    // replaceNonDir, owner 0:0 and mode 0755 are all given, yet the existing directory keeps its
    // 0700 mode, so settings apply only to directories the call creates.
    EXPECT_EQ(VEXAFSMkdirP("keep", nullptr, 1, 0, 0, 0755), 0);
    EXPECT_EQ(ModeOf("keep"), 0700u);
}

// A file in an inner position reports VLIBC_ERR_PATH_COMPONENT with ENOTDIR, while a file as the
// last component reports VLIBC_ERR_NOT_DIRECTORY with EEXIST; in both cases failedAt lands just
// past the one-letter name, at offset 1.
TEST_F(MkdirPTest, NonDirectoryInTheWay)
{
    struct Case {
        const char *name;
        const char *setupFile;
        const char *path;
        int code;
        int err;
        size_t failedAtOffset;
    } cases[] = {
        {"inner component is a file", "x", "x/y", VLIBC_ERR_PATH_COMPONENT, ENOTDIR, 1},
        {"last component is a file", "f", "f", VLIBC_ERR_NOT_DIRECTORY, EEXIST, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Touch(c.setupFile);
        char *failedAt = nullptr;
        // errno is cleared so that the check below proves the call set it.
        errno = 0;
        EXPECT_EQ(VEXAFSMkdirP(c.path, &failedAt, 0, -1, -1, -1), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(VLIBCErrorCodeGet(), c.code);
        EXPECT_EQ(failedAt, c.path + c.failedAtOffset);
        EXPECT_TRUE(fs::is_regular_file(c.setupFile)) << "the file must stay without replaceNonDir";
    }
    // With replaceNonDir the files give way to directories.
    EXPECT_EQ(VEXAFSMkdirP("x/y", nullptr, 1, -1, -1, -1), 0);
    EXPECT_TRUE(IsDir("x") && IsDir("x/y"));
    EXPECT_EQ(VEXAFSMkdirP("f", nullptr, 1, -1, -1, -1), 0);
    EXPECT_TRUE(IsDir("f"));
}

TEST_F(MkdirPTest, DanglingSymlinkFailsAsMkdirFailure)
{
    ASSERT_EQ(symlink("nowhere", "dangling"), 0);
    errno = 0;
    EXPECT_EQ(VEXAFSMkdirP("dangling/sub", nullptr, 0, -1, -1, -1), -1);
    // A link to a missing target gives a third error code, VLIBC_ERR_MKDIR, distinct from the
    // codes used when a regular file is in the way; only a non-zero errno is required.
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_MKDIR);
    EXPECT_NE(errno, 0);
}

TEST_F(MkdirPTest, BadArgumentsAreRefused)
{
    EXPECT_EQ(VEXAFSMkdirP(nullptr, nullptr, 0, -1, -1, -1), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    // Storing a different code first proves that refusing the empty path sets
    // VLIBC_ERR_BAD_PARAMETER itself, instead of leaving the code from the nullptr call.
    VLIBCErrorSet(0x0100, "other", 1);
    EXPECT_EQ(VEXAFSMkdirP("", nullptr, 0, -1, -1, -1), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
}

// An explicit mode is applied exactly to the leaf and to each new parent, whatever the umask. Mode
// -1 matches 0777 masked by the umask: 022 gives 0755 and 077 gives 0700.
TEST_F(MkdirPTest, ExplicitModeIgnoresTheUmaskAndRestoresIt)
{
    struct Case {
        const char *name;
        mode_t umaskBefore;
        int mode;
        const char *path;
        mode_t expected;
    } cases[] = {
        {"0755 under 022", 022, 0755, "m1/a", 0755},
        {"0755 under 077", 077, 0755, "m2/a", 0755},
        {"0700 under 0", 0, 0700, "m3/a", 0700},
        {"default under 022", 022, -1, "m4/a", 0755},
        {"default under 077", 077, -1, "m5/a", 0700},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        umask(c.umaskBefore);
        EXPECT_EQ(VEXAFSMkdirP(c.path, nullptr, 0, -1, -1, c.mode), 0);
        // umask returns the old mask, so this one call reads the mask the function left behind and
        // resets it to 022 for the next case.
        const mode_t after = umask(022);
        EXPECT_EQ(after, c.umaskBefore);
        EXPECT_EQ(ModeOf(c.path), c.expected);
        EXPECT_EQ(ModeOf(fs::path(c.path).parent_path().string()), c.expected);
    }
    // A failure after the copy restores the umask too.
    umask(077);
    Touch("blocker");
    // Fails because "blocker" is a regular file and replaceNonDir is 0; reading back 077 shows the
    // umask is restored on the error path too.
    EXPECT_EQ(VEXAFSMkdirP("blocker/a", nullptr, 0, -1, -1, 0755), -1);
    EXPECT_EQ(umask(022), 077u);
}

TEST_F(MkdirPTest, OwnershipOfCreatedDirectories)
{
    // Changing ownership to arbitrary ids needs privilege, so the test runs only as root.
    VXT_REQUIRE_ROOT();
    struct Case {
        const char *name;
        int uid;
        int gid;
        const char *path;
        uid_t expectedUid;
        gid_t expectedGid;
    } cases[] = {
        {"both given", 7, 8, "o1/a", 7, 8},
        {"uid -1 takes the effective user", -1, 5, "o2/a", geteuid(), 5},
        {"gid -1 takes the effective group", 9, -1, "o3/a", 9, getegid()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VEXAFSMkdirP(c.path, nullptr, 0, c.uid, c.gid, -1), 0);
        // Checks the new parent (for example "o1") as well as the leaf, so ownership applies to
        // every directory created.
        for (const std::string &p : {fs::path(c.path).parent_path().string(), std::string(c.path)}) {
            struct stat st {};
            ASSERT_EQ(stat(p.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, c.expectedUid) << p;
            EXPECT_EQ(st.st_gid, c.expectedGid) << p;
        }
    }
    // Existing directories keep their owner.
    ASSERT_EQ(mkdir("mine", 0755), 0);
    ASSERT_EQ(chown("mine", 3, 3), 0);
    // "mine" was chowned to 3 and keeps that owner, while the new "sub" gets the requested uid 0.
    EXPECT_EQ(VEXAFSMkdirP("mine/sub", nullptr, 0, 0, 0, 0755), 0);
    struct stat st {};
    ASSERT_EQ(stat("mine", &st), 0);
    EXPECT_EQ(st.st_uid, 3u);
    ASSERT_EQ(stat("mine/sub", &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
