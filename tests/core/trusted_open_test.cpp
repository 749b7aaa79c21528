// What root installs or runs is opened only from where nobody else could have put it: every
// directory and link on the way, and the file opened, are judged. A sticky world-writable
// stand-in for /tmp and a user (uid 1000) to own things show each refusal beside what is still
// taken.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

TEST_F(TrustedOpen, EveryStepAndTheFileOpenedAreJudged)
{
    struct Row {
        const char *name;
        std::function<void(const fs::path &shared, const fs::path &patch)> make;
        int error;  // 0: opened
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
        const int fd = VLIBCFileOpenRegular((patch_ / "image").c_str(), VLIBC_OPEN_TRUSTED);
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
    EXPECT_EQ(VLIBCFilePathLinksFollowable((shared_ / "missing" / "file").c_str()), 0);
}
