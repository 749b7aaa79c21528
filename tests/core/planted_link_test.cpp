// Symbolic links that another user plants in a sticky world-writable directory (as anyone may in
// /tmp) are never followed by root: neither read through nor written through. Links of root's
// own, and files of other users, are handled as before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "vlibc/file.h"
#include "vxtesting/appliance.h"
#include "vxtesting/test_data.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kUser = 1000;
constexpr char kSecret[] = "password=only root may read this\n";
constexpr char kFormat[] = "%s=\"%s\"\n";

// Runs fn in a child as the unprivileged user; true when it returned true.
bool AsUser(const std::function<bool()> &fn)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const bool ok = setgroups(0, nullptr) == 0 && setresgid(kUser, kUser, kUser) == 0 &&
                        setresuid(kUser, kUser, kUser) == 0 && fn();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string Read(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class PlantedLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        VXT_REQUIRE_ROOT();
        // A stand-in for /tmp: reachable by the user, sticky and world-writable.
        fs::permissions(dir_, fs::perms(0755));
        ASSERT_EQ(mkdir(shared_.c_str(), 0755), 0);
        ASSERT_EQ(chmod(shared_.c_str(), 01777), 0);
        std::ofstream(secret_) << kSecret;
        ASSERT_EQ(chmod(secret_.c_str(), 0600), 0);
    }

    vxt::TempDir dir_{"planted-link"};
    fs::path shared_ = dir_ / "tmp";
    fs::path secret_ = dir_ / "root-only";
    fs::path message_ = shared_ / "update.message";
};

}  // namespace

// The user's link at the message file's name: the writer never reads what it names, replaces the
// link by a file of root's holding the entry alone, and the secret stays out of the user's reach.
TEST_F(PlantedLink, MessageWriterReplacesAnotherUsersLinkWithoutReadingIt)
{
    ASSERT_TRUE(AsUser([&] { return symlink(secret_.c_str(), message_.c_str()) == 0; }));

    EXPECT_EQ(VLIBCFileSetKeyValue(message_.c_str(), "extramsg", "Please reboot", kFormat), 1);

    struct stat st {};
    ASSERT_EQ(lstat(message_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself was replaced";
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(Read(message_), "extramsg=\"Please reboot\"\n");
    EXPECT_EQ(Read(secret_), kSecret);
    EXPECT_TRUE(AsUser([&] { return Read(message_).find("only root") == std::string::npos; }));
}

// Reading through the user's link is refused as well, so no key of a root-only file leaks.
TEST_F(PlantedLink, ReadersRefuseAnotherUsersLink)
{
    ASSERT_TRUE(AsUser([&] { return symlink(secret_.c_str(), message_.c_str()) == 0; }));
    char value[64] = {};
    EXPECT_EQ(VLIBCFileGetKeyValue(message_.c_str(), "password", value, sizeof value, 0), -1);
    EXPECT_STREQ(value, "");
    EXPECT_EQ(VLIBCFileOpenRegular(message_.c_str(), 0), -1);
    EXPECT_EQ(errno, ELOOP);
}

// What stays as it was: root's own link in the same directory is followed (its lines are kept,
// the name becomes a file); a user's link outside a sticky world-writable directory is followed;
// a regular file of the user keeps its owner and mode.
TEST_F(PlantedLink, RootsLinksAndOtherUsersFilesAreHandledAsBefore)
{
    const fs::path list = dir_ / "list";
    std::ofstream(list) << "other=kept\n";
    ASSERT_EQ(symlink(list.c_str(), message_.c_str()), 0);
    EXPECT_EQ(VLIBCFileSetKeyValue(message_.c_str(), "extramsg", "text", kFormat), 1);
    EXPECT_EQ(Read(message_), "other=kept\nextramsg=\"text\"\n");

    const fs::path userDir = dir_ / "user";
    ASSERT_EQ(mkdir(userDir.c_str(), 0755), 0);
    ASSERT_EQ(chown(userDir.c_str(), kUser, kUser), 0);
    const fs::path userLink = userDir / "link";
    ASSERT_TRUE(AsUser([&] { return symlink(list.c_str(), userLink.c_str()) == 0; }));
    char value[16] = {};
    EXPECT_EQ(VLIBCFileGetKeyValue(userLink.c_str(), "other", value, sizeof value, 0), 5);
    EXPECT_STREQ(value, "kept");

    const fs::path userFile = shared_ / "users-file";
    ASSERT_TRUE(AsUser([&] {
        std::ofstream(userFile) << "a=1\n";
        return chmod(userFile.c_str(), 0640) == 0;
    }));
    EXPECT_EQ(VLIBCFileSetKeyValue(userFile.c_str(), "a", "2", nullptr), 1);
    struct stat st {};
    ASSERT_EQ(stat(userFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(Read(userFile), "a=2\n");
}
