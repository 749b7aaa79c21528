// Fixed mount points that other processes find by name, in a sticky world-writable directory
// (a stand-in for /tmp): whatever stands at the name, a directory of root's own stands there
// afterwards, and what another user put there is kept whole under a fresh name beside it.
#include <gtest/gtest.h>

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

#include "vexa/fs.h"
#include "vxtesting/appliance.h"
#include "vxtesting/restricted.h"
#include "vxtesting/test_data.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kUser = 1000;

std::string Read(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

TEST(MountPointClear, RootsOwnDirectoryStandsAtTheNameAfterwards)
{
    VXT_REQUIRE_ROOT();
    struct Row {
        const char *name;
        std::function<void(const fs::path &at)> plant;
        bool movedAside;   // what stood there is kept beside the name
        std::string kept;  // relative to what was moved: a file that keeps "mine"
    };
    const auto mine = [](const fs::path &at) {
        std::ofstream(at) << "mine";
        ASSERT_EQ(lchown(at.c_str(), kUser, kUser), 0);
    };
    const Row rows[] = {
        {"nothing", [](const fs::path &) {}, false, ""},
        {"root's own directory with files", [](const fs::path &at) {
             fs::create_directory(at);
             std::ofstream(at / "kept") << "kept";
         },
         false, ""},
        {"root's own link", [](const fs::path &at) { fs::create_symlink("/", at); }, false, ""},
        {"the user's directory with the user's file",
         [&](const fs::path &at) {
             fs::create_directory(at);
             mine(at / "notes");
             ASSERT_EQ(lchown(at.c_str(), kUser, kUser), 0);
         },
         true, "/notes"},
        {"the user's empty directory",
         [](const fs::path &at) {
             fs::create_directory(at);
             ASSERT_EQ(lchown(at.c_str(), kUser, kUser), 0);
         },
         true, ""},
        {"the user's file", mine, true, ""},
        {"the user's link", [](const fs::path &at) {
             fs::create_symlink("/", at);
             ASSERT_EQ(lchown(at.c_str(), kUser, kUser), 0);
         },
         true, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vxt::TempDir dir("mount-point");
        fs::permissions(dir, fs::perms(0755));
        const fs::path shared = dir / "tmp";
        ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        const fs::path at = shared / "bootmnt";
        row.plant(at);

        ASSERT_EQ(VEXAFSMountPointClear(at.c_str()), 0);

        struct stat st {};
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(VEXAFSMountPointIsReal(at.c_str()), 1);
        std::vector<fs::path> beside;
        for (const auto &entry : fs::directory_iterator(shared)) {
            if (entry.path() != at) {
                beside.push_back(entry.path());
            }
        }
        if (!row.movedAside) {
            EXPECT_TRUE(beside.empty());
            continue;
        }
        ASSERT_EQ(beside.size(), 1u);
        EXPECT_TRUE(beside[0].filename().string().starts_with("bootmnt."));
        ASSERT_EQ(lstat(beside[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kUser) << "still the user's";
        if (S_ISREG(st.st_mode) || !row.kept.empty()) {
            EXPECT_EQ(Read(beside[0].string() + row.kept), "mine");
        }
    }
}

// Run by the test below in a process where renameat2 cannot exchange names.
TEST(MountPointClear, DISABLED_ClearInTheDirectoryGiven)
{
    const char *szPath = std::getenv("VXT_MOUNT_POINT");
    vxt::ReportRestricted(szPath != nullptr ? VEXAFSMountPointClear(szPath) : -2);
}

// A kernel or file system that cannot exchange two names: the user's directory still steps aside
// whole, and root's own directory is made at the name.
TEST(MountPointClear, WithoutExchangeTheUsersDirectoryStillStepsAside)
{
    VXT_REQUIRE_ROOT();
    for (const int err : {EINVAL, ENOSYS}) {
        SCOPED_TRACE(err);
        vxt::TempDir dir("mount-point");
        fs::permissions(dir, fs::perms(0755));
        const fs::path shared = dir / "tmp";
        ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        const fs::path at = shared / "bootmnt";
        fs::create_directory(at);
        std::ofstream(at / "notes") << "mine";
        ASSERT_EQ(lchown(at.c_str(), kUser, kUser), 0);

        EXPECT_EQ(vxt::RunTestRestricted("refuse-exchange=" + std::to_string(err),
                                         "MountPointClear.DISABLED_ClearInTheDirectoryGiven",
                                         {"VXT_MOUNT_POINT=" + at.string()}),
                  0);

        struct stat st {};
        ASSERT_EQ(lstat(at.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_FALSE(fs::exists(at / "notes"));
        size_t kept = 0;
        for (const auto &entry : fs::directory_iterator(shared)) {
            kept += entry.path() != at && Read(entry.path() / "notes") == "mine";
        }
        EXPECT_EQ(kept, 1u) << "the user's directory is kept beside the name";
    }
}
