// Another user's mount at a name in /tmp, made as a local user may (their own FUSE file system,
// mounted through the setuid fusermount3), is detached; the caller's own mounts stay. Runs inside
// the appliance sandbox, as root, with a private mount namespace.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "vlibc/file.h"
#include "vxtesting/appliance.h"
#include "vxtesting/test_data.h"

namespace fs = std::filesystem;

namespace {

// The one name every row plants at and the function under test inspects; TearDown clears whatever
// stands there before each row.
constexpr char kName[] = "/tmp/fixed.name";
// The rows compare st_uid against this, and the setpriv command in MountAsUser spells out the same
// 1000, so a change here must be made there too.
constexpr uid_t kUser = 1000;
const std::string kUserFuse = "/usr/local/bin/user-fuse-mount";

// The user's FUSE file system mounted over what stands at kName, as the user; false when it was
// not mounted.
bool MountAsUser(const std::string &options = "")
{
    // setpriv sets the real and effective ids to the user's and drops supplementary groups, so the
    // setuid helper mounts as that user and not as root; options is appended right after the name,
    // which is why callers pass it with a leading space.
    const std::string command = "/usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups " + kUserFuse + " " +
                                kName + options;
    // std::system returns the shell's wait status, so only a clean exit with status 0 counts as
    // mounted.
    return std::system(command.c_str()) == 0;
}

// The user's own file at kName.
void UsersFile()
{
    std::ofstream(kName) << "the user's";
    ASSERT_EQ(chown(kName, kUser, kUser), 0);
}

std::string Content(const char *path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

size_t LinesWith(size_t from, const std::string &text)
{
    const auto lines = vxt::SandboxSyslogLines();
    size_t n = 0;
    for (size_t i = from; i < lines.size(); ++i) {
        n += lines[i].find(text) != std::string::npos;
    }
    return n;
}

class DetachOthersMount : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vxt::InSandbox());
        // The helper is copied from the test data to a fixed path and made 0755, so the
        // unprivileged user can run it.
        fs::copy_file(VXT_USER_FUSE_MOUNT, kUserFuse, fs::copy_options::overwrite_existing);
        fs::permissions(kUserFuse, fs::perms(0755));
    }

    void TearDown() override
    {
        // Mounts can be stacked at the name, as in the two-mount row, so detaching repeats until
        // umount2 fails; errors from the removal are ignored because often nothing is left there.
        while (umount2(kName, MNT_DETACH) == 0) {
        }
        std::error_code ec;
        fs::remove_all(kName, ec);
    }
};

}  // namespace

TEST_F(DetachOthersMount, UsersMountsGoTheCallersStay)
{
    struct Row {
        const char *name;
        std::function<void()> plant;
        size_t detached;       // detach lines logged
        std::string why;       // in each of them
        bool usersFileAfter;   // the user's file stands at the name again
    };
    const Row rows[] = {
        {"the user's mount over their file, which root cannot look at",
         [] {
             UsersFile();
             ASSERT_TRUE(MountAsUser());
             struct stat st {};
             ASSERT_NE(lstat(kName, &st), 0);
             ASSERT_EQ(errno, EACCES);
         },
         1, "it cannot be looked at (Permission denied)", true},
        {"the user's mount that root may look at, claiming to be root's file",
         [] {
             std::ofstream("/etc/fuse.conf") << "user_allow_other\n";
             UsersFile();
             ASSERT_TRUE(MountAsUser(" --allow-other"));
             struct stat st {};
             ASSERT_EQ(lstat(kName, &st), 0);
             ASSERT_EQ(st.st_uid, 0u);
         },
         1, "a FUSE file system of uid 1000 on another device than /tmp", true},
        {"two of the user's mounts, one over the other",
         [] {
             std::ofstream("/etc/fuse.conf") << "user_allow_other\n";
             UsersFile();
             ASSERT_TRUE(MountAsUser(" --allow-other"));
             ASSERT_TRUE(MountAsUser());
         },
         2, "", true},
        {"root's own file system on root's directory",
         [] {
             fs::create_directory(kName);
             ASSERT_EQ(mount("tmpfs", kName, "tmpfs", 0, "size=1m"), 0);
         },
         0, "", false},
        {"the user's file with nothing mounted", UsersFile, 0, "", true},
        {"nothing at the name", [] {}, 0, "", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty name and no fuse.conf, so a mount or an allow-other
        // setting from the row before cannot carry over.
        TearDown();
        fs::remove("/etc/fuse.conf");
        row.plant();
        struct stat before {};
        // Taken before the call so that the row with the caller's own mount can check afterwards
        // that the device is unchanged.
        const bool existed = lstat(kName, &before) == 0;
        const size_t from = vxt::SandboxSyslogLines().size();

        // Returns 0 in every row, whether something was detached or not; only the log lines and
        // what stands at the name afterwards tell the cases apart.
        EXPECT_EQ(VLIBCFileDetachOthersMount(kName), 0);

        // The expected text ends in row.why, and an empty why matches any reason, so the two-mount
        // row counts both detach lines whatever reason each gives.
        EXPECT_EQ(LinesWith(from, std::string("detached another user's mount at ") + kName + ": " + row.why),
                  row.detached);
        struct stat st {};
        // Once the user's mounts are gone, the user's own file underneath shows through again,
        // with its owner and its content.
        if (row.usersFileAfter) {
            ASSERT_EQ(lstat(kName, &st), 0);
            EXPECT_EQ(st.st_uid, kUser);
            EXPECT_EQ(Content(kName), "the user's");
        } else if (existed) {
            ASSERT_EQ(lstat(kName, &st), 0);
            EXPECT_EQ(st.st_dev, before.st_dev) << "the caller's own mount stays";
        } else {
            EXPECT_NE(lstat(kName, &st), 0);
        }
    }
    TearDown();
    fs::remove("/etc/fuse.conf");
}
