// How the upgrade run finds, enters and leaves its patch directory. A group update (-g) of a
// patch that holds "noflashupdate" completes without analysis, flash or post-action, so these
// runs show the directory handling alone.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <linux/capability.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "result_codes.h"
#include "upgrade_run.h"

namespace fs = std::filesystem;

namespace {

class UpgradeRunDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char templ[] = "/tmp/upgrade_run.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr) << strerror(errno);
        root_ = fs::canonical(templ);
        start_ = root_ / "start";
        fs::create_directories(start_);
        ASSERT_EQ(chdir(start_.c_str()), 0);
        gGroupUpdate = 1;
        gSupportEmmcBoot = 0;
        std::snprintf(gszUpgradeVolume, sizeof gszUpgradeVolume, "%s", "/volume1");
    }

    void TearDown() override
    {
        ASSERT_EQ(chdir("/"), 0);
        std::error_code ec;
        fs::permissions(start_, fs::perms::owner_all, ec);
        if (!HasFailure()) {
            fs::remove_all(root_, ec);
        }
    }

    // A patch directory that asks for no flash update.
    static void MakePatchDir(const fs::path &dir)
    {
        fs::create_directories(dir);
        std::ofstream(dir / "noflashupdate").close();
    }

    // A group update with no other option.
    static int Run(const std::string &argv0)
    {
        UPDT_OPTIONS options{};
        return UPDTUpgradeRun(argv0.c_str(), &options);
    }

    static std::string Cwd()
    {
        char buffer[PATH_MAX];
        return getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
    }

    fs::path root_;
    fs::path start_;
};

struct DirCase {
    const char *name;
    std::string argv0;          // relative to the test root unless it starts with "/"
    std::string volume;         // upgrade volume, relative to the test root; empty: unchanged
    std::string patchDir;       // directory made as the patch directory, relative to the test root
    int result;
    std::string expectPatchDir; // gszPatchDir after a completed run, relative to the test root
};

TEST_F(UpgradeRunDir, FindsAndEntersThePatchDirectory)
{
    const std::string longA(100, 'a');
    const std::string longB(100, 'b');
    const std::string longC(100, 'c');
    const DirCase cases[] = {
        {"absolute argv0", "/ROOT/patch/updater", "", "patch", UPDT_RESULT_OK, "patch"},
        {"relative argv0 resolved to an absolute path", "../patch/updater", "", "patch", UPDT_RESULT_OK, "patch"},
        {"bare name uses upd@te on the volume", "updater", "vol", "vol/upd@te", UPDT_RESULT_OK, "vol/upd@te"},
        {"missing patch directory", "/ROOT/none/updater", "", "patch", UPDT_RESULT_CHDIR, ""},
        // Cut to the buffer, argv[0]'s directory would name an existing, different directory.
        {"argv0 too long is never cut", "/ROOT/" + longA + "/" + longB + "/" + longC + "/updater", "",
         longA + "/" + longB, UPDT_RESULT_CHDIR, ""},
    };
    for (const DirCase &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_ / "patch");
        MakePatchDir(root_ / c.patchDir);
        std::string argv0 = c.argv0;
        if (argv0.starts_with("/ROOT/")) {
            argv0 = root_.string() + argv0.substr(5);
        }
        if (!c.volume.empty()) {
            std::snprintf(gszUpgradeVolume, sizeof gszUpgradeVolume, "%s", (root_ / c.volume).c_str());
        }
        ASSERT_EQ(chdir(start_.c_str()), 0);

        EXPECT_EQ(Run(argv0), c.result);
        if (c.result == UPDT_RESULT_OK) {
            EXPECT_STREQ(gszPatchDir, (root_ / c.expectPatchDir).c_str());
        }
        EXPECT_EQ(Cwd(), start_.string()) << "the run returns to the directory it started in";
    }
}

TEST_F(UpgradeRunDir, PatchDirectoryDeeperThanItsBufferFails)
{
    // Reachable relatively, but its absolute path does not fit the patch directory buffer.
    fs::path deep = root_;
    for (char c : {'x', 'y', 'z'}) {
        deep /= std::string(100, c);
    }
    MakePatchDir(deep);
    ASSERT_EQ(chdir(deep.c_str()), 0);

    EXPECT_EQ(Run("./updater"), UPDT_RESULT_CHDIR);
    EXPECT_EQ(Cwd(), deep.string());
}

TEST_F(UpgradeRunDir, ProgramInTheRootDirectoryUsesTheRootDirectory)
{
    Run("/updater");
    EXPECT_STREQ(gszPatchDir, "/");
    EXPECT_EQ(Cwd(), start_.string());
}

TEST_F(UpgradeRunDir, UnreadableStartDirectoryFailsWithOne)
{
    MakePatchDir(root_ / "patch");
    const std::string argv0 = (root_ / "patch" / "updater").string();
    fs::permissions(start_, fs::perms::none);

    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Without the capabilities that override permissions, root cannot read the directory either.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (syscall(SYS_capget, &header, data) != 0) {
            _exit(100);
        }
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            data[cap / 32].effective &= ~(1u << (cap % 32));
        }
        if (syscall(SYS_capset, &header, data) != 0) {
            _exit(101);
        }
        _exit(Run(argv0) & 0xFF);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), UPDT_RESULT_CWD_OPEN);
}

}  // namespace
