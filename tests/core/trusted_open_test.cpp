// What root installs or runs is opened only from where nobody else could have put it: every
// directory and link on the way, and the file opened, are judged. A sticky world-writable
// stand-in for /tmp and a user (uid 1000) to own things show each refusal beside what is still
// taken.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "vlibc/file.h"
#include "vxtesting/appliance.h"
#include "vxtesting/test_data.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kUser = 1000;

class TrustedOpen : public ::testing::Test {
protected:
    void SetUp() override
    {
        VXT_REQUIRE_ROOT();
        fs::permissions(dir_, fs::perms(0755));
        ASSERT_EQ(mkdir(shared_.c_str(), 0755), 0);
        ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
        ASSERT_EQ(mkdir(patch_.c_str(), 0755), 0);
    }

    vxt::TempDir dir_{"trusted-open"};
    fs::path shared_ = dir_ / "tmp";
    fs::path patch_ = dir_ / "patch";
};

void Write(const fs::path &at, mode_t mode = 0644)
{
    std::ofstream(at) << "content\n";
    ASSERT_EQ(chmod(at.c_str(), mode), 0);
}

void GiveToUser(const fs::path &at)
{
    ASSERT_EQ(lchown(at.c_str(), kUser, kUser), 0) << at;
}

// A chain of count root links in dir, link1 -> link2 -> ... -> target: the first link's path.
fs::path LinkChain(const fs::path &dir, int count, const fs::path &target)
{
    for (int i = count; i >= 1; --i) {
        const fs::path next = i == count ? target : dir / ("link" + std::to_string(i + 1));
        fs::create_symlink(next, dir / ("link" + std::to_string(i)));
    }
    return dir / "link1";
}

// What fn logged, run in a forked child whose system log also goes to a file read back here.
std::string LoggedBy(const std::function<void()> &fn)
{
    char szLog[] = "/tmp/vxtrusted-log.XXXXXX";
    const int logFd = mkstemp(szLog);
    if (logFd < 0) {
        return "(no log file)";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(logFd, 2);
        openlog("vxtest", LOG_PERROR, LOG_USER);
        fn();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    close(logFd);
    std::ifstream in(szLog);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(szLog);
    return text;
}

}  // namespace

TEST_F(TrustedOpen, EveryStepAndTheFileOpenedAreJudged)
{
    struct Row {
        const char *name;
        std::function<void(const fs::path &shared, const fs::path &patch)> make;
        int error;  // 0: opened
        const char *open = "image";  // the path opened, in the patch directory
    };
    const Row rows[] = {
        {"root's file in root's patch", [](const fs::path &, const fs::path &p) { Write(p / "image"); }, 0},
        {"root's link to root's file in the sticky directory",
         [](const fs::path &s, const fs::path &p) {
             Write(s / "image");
             fs::create_symlink(s / "image", p / "image");
         },
         0},
        {"a relative link to root's file beside it",
         [](const fs::path &, const fs::path &p) {
             ASSERT_EQ(mkdir((p / "sub").c_str(), 0755), 0);
             Write(p / "sub" / "real");
             fs::create_symlink("sub/../sub/real", p / "image");
         },
         0},
        {"missing from root's patch", [](const fs::path &, const fs::path &) {}, ENOENT},
        {"the user's file", [](const fs::path &, const fs::path &p) {
             Write(p / "image");
             GiveToUser(p / "image");
         },
         EACCES},
        {"root's file others may write", [](const fs::path &, const fs::path &p) { Write(p / "image", 0664); },
         EACCES},
        {"root's link to a missing name in the sticky directory",
         [](const fs::path &s, const fs::path &p) { fs::create_symlink(s / "image", p / "image"); }, EACCES},
        {"root's link to the user's file in the sticky directory",
         [](const fs::path &s, const fs::path &p) {
             Write(s / "image");
             GiveToUser(s / "image");
             fs::create_symlink(s / "image", p / "image");
         },
         EACCES},
        {"root's link through the user's link to root's file",
         [](const fs::path &s, const fs::path &p) {
             Write(p / "old");
             fs::create_symlink(p / "old", s / "hop");
             GiveToUser(s / "hop");
             fs::create_symlink(s / "hop", p / "image");
         },
         EACCES},
        {"root's file in the user's directory",
         [](const fs::path &, const fs::path &p) {
             ASSERT_EQ(mkdir((p / "sub").c_str(), 0755), 0);
             Write(p / "sub" / "real");
             GiveToUser(p / "sub");
             fs::create_symlink("sub/real", p / "image");
         },
         EACCES},
        // The user could put the name there at any time.
        {"missing from the user's directory",
         [](const fs::path &, const fs::path &p) {
             ASSERT_EQ(mkdir((p / "sub").c_str(), 0755), 0);
             GiveToUser(p / "sub");
         },
         EACCES, "sub/image"},
        {"root's link to a name missing from the user's directory",
         [](const fs::path &, const fs::path &p) {
             ASSERT_EQ(mkdir((p / "sub").c_str(), 0755), 0);
             GiveToUser(p / "sub");
             fs::create_symlink("sub/real", p / "image");
         },
         EACCES},
        {"missing from root's directory",
         [](const fs::path &, const fs::path &p) { ASSERT_EQ(mkdir((p / "sub").c_str(), 0755), 0); }, ENOENT,
         "sub/image"},
        // A trailing slash asks for a directory, as the kernel has it.
        {"root's file named with a trailing slash", [](const fs::path &, const fs::path &p) { Write(p / "image"); },
         ENOTDIR, "image/"},
        {"root's link to root's file named with a trailing slash",
         [](const fs::path &, const fs::path &p) {
             Write(p / "real");
             fs::create_symlink("real/", p / "image");
         },
         ENOTDIR},
        {"root's directory named with a trailing slash",
         [](const fs::path &, const fs::path &p) { ASSERT_EQ(mkdir((p / "image").c_str(), 0755), 0); }, EISDIR,
         "image/"},
        // As many links as the kernel follows, and one more.
        {"forty-one root links to root's file",
         [](const fs::path &, const fs::path &p) {
             Write(p / "real");
             fs::create_symlink(LinkChain(p, 40, p / "real"), p / "image");
         },
         ELOOP},
        {"forty root links to root's file",
         [](const fs::path &, const fs::path &p) {
             Write(p / "real");
             fs::create_symlink(LinkChain(p, 39, p / "real"), p / "image");
         },
         0},
        {"root's link in a loop",
         [](const fs::path &, const fs::path &p) { fs::create_symlink("image", p / "image"); }, ELOOP},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(shared_);
        fs::remove_all(patch_);
        ASSERT_EQ(mkdir(shared_.c_str(), 0755), 0);
        ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
        ASSERT_EQ(mkdir(patch_.c_str(), 0755), 0);
        row.make(shared_, patch_);

        errno = 0;
        const int fd = VLIBCFileOpenRegular((patch_ / row.open).c_str(), VLIBC_OPEN_TRUSTED);
        const int err = errno;
        if (row.error == 0) {
            EXPECT_GE(fd, 0) << strerror(err);
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(err, row.error) << strerror(err);
        }
        if (fd >= 0) {
            close(fd);
        }
        // The same path without the flag keeps its old answer: the user's file is read.
        if (row.error == EACCES && std::string(row.name) == "the user's file") {
            const int plain = VLIBCFileOpenRegular((patch_ / "image").c_str(), 0);
            EXPECT_GE(plain, 0);
            if (plain >= 0) {
                close(plain);
            }
        }
    }
}

// Every refusal is logged, a link loop's too.
TEST_F(TrustedOpen, LinkLoopIsRefusedWithALogLine)
{
    fs::create_symlink("image", patch_ / "image");
    const fs::path image = patch_ / "image";
    const std::string log = LoggedBy([&image] {
        errno = 0;
        const int fd = VLIBCFileOpenRegular(image.c_str(), VLIBC_OPEN_TRUSTED);
        if (fd != -1 || errno != ELOOP) {
            fprintf(stderr, "answer %d, errno %d\n", fd, errno);
        }
    });
    EXPECT_NE(log.find("refused " + image.string() + ": more than 40 symbolic links"), std::string::npos) << log;
    EXPECT_EQ(log.find("answer"), std::string::npos) << log;
}

// Every link an open follows is judged by the kernel's rule for links in a sticky world-writable
// directory, also one reached through a link that may be followed, whatever the machine's own
// setting: the user's link is refused with or without the flag, root's own chain is taken.
TEST_F(TrustedOpen, EveryLinkFollowedIsJudged)
{
    Write(patch_ / "file");
    fs::create_symlink(patch_ / "file", shared_ / "users");
    GiveToUser(shared_ / "users");
    fs::create_symlink(patch_ / "file", shared_ / "roots");
    struct Row {
        const char *name;
        fs::path link;  // root's, in the patch directory or the sticky one
        fs::path target;
        int plainError;    // 0: opened
        int trustedError;  // 0: opened
    } rows[] = {
        {"root's link in the sticky directory to the user's link", shared_ / "via-users", shared_ / "users", ELOOP,
         EACCES},
        {"root's link in the patch to the user's link", patch_ / "via-users", shared_ / "users", ELOOP, EACCES},
        {"root's link in the patch to root's link to the user's link", patch_ / "via-via", shared_ / "via-users",
         ELOOP, EACCES},
        {"root's link in the sticky directory to root's link", shared_ / "via-roots", shared_ / "roots", 0, 0},
        {"root's link in the patch to root's link", patch_ / "via-roots", shared_ / "roots", 0, 0},
    };
    for (const Row &row : rows) {
        fs::create_symlink(row.target, row.link);
    }
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        for (const int flags : {0, VLIBC_OPEN_TRUSTED}) {
            SCOPED_TRACE(flags == 0 ? "plain" : "trusted");
            const int expected = flags == 0 ? row.plainError : row.trustedError;
            errno = 0;
            const int fd = VLIBCFileOpenRegular(row.link.c_str(), flags);
            const int err = errno;
            if (expected == 0) {
                EXPECT_GE(fd, 0) << strerror(err);
            } else {
                EXPECT_EQ(fd, -1);
                EXPECT_EQ(err, expected) << strerror(err);
            }
            if (fd >= 0) {
                close(fd);
            }
        }
    }
}

// The key-value reader takes the same flag: a value from the user's file is never returned.
TEST_F(TrustedOpen, KeyValueReaderRefusesTheUsersFile)
{
    const fs::path version = patch_ / "VERSION";
    std::ofstream(version) << "unique=\"vexa\"\n";
    char value[32] = {};
    EXPECT_EQ(VLIBCFileGetKeyValue(version.c_str(), "unique", value, sizeof value, VLIBC_KEY_VALUE_TRUSTED), 5);
    EXPECT_STREQ(value, "vexa");
    GiveToUser(version);
    EXPECT_EQ(VLIBCFileGetKeyValue(version.c_str(), "unique", value, sizeof value, VLIBC_KEY_VALUE_TRUSTED), -1);
}

// A path as given, judged before anything goes through it: the user's link in the sticky
// directory is refused, root's own there and a link elsewhere are followed, a missing name is for
// the step that uses it.
TEST_F(TrustedOpen, PathLinksAreJudgedAsGiven)
{
    Write(patch_ / "file");
    fs::create_symlink(patch_, shared_ / "users");
    GiveToUser(shared_ / "users");
    fs::create_symlink(patch_, shared_ / "roots");
    fs::create_symlink(patch_, patch_ / "again");
    EXPECT_EQ(VLIBCFilePathLinksFollowable((shared_ / "users" / "file").c_str()), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(VLIBCFilePathLinksFollowable((shared_ / "users").c_str()), -1);
    EXPECT_EQ(VLIBCFilePathLinksFollowable((shared_ / "roots" / "again" / "file").c_str()), 0);
    // Root's link that leads through the user's.
    fs::create_symlink(shared_ / "users", shared_ / "via-users");
    errno = 0;
    EXPECT_EQ(VLIBCFilePathLinksFollowable((shared_ / "via-users" / "file").c_str()), -1);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_EQ(VLIBCFilePathLinksFollowable((shared_ / "missing" / "file").c_str()), 0);
}
