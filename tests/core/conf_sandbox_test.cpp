// Capability questions against the appliance's fixed capability file and the dual-head
// markers in /tmp. Runs inside a throwaway appliance root.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "vlibc/conf.h"
#include "vxtesting/appliance.h"

namespace fs = std::filesystem;

namespace {

void WriteCapabilities(const std::string &content)
{
    fs::create_directories("/etc.defaults");
    std::ofstream("/etc.defaults/vexainfo.conf", std::ios::trunc) << content;
}

class Capabilities : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every case starts as a fresh process would: nothing cached, no markers.
        gSupportRaidCached = gSupportRaid = 0;
        gSupportUart2Cached = gSupportUart2 = 0;
        gUsbkelpCached = gUsbkelp = 0;
        gSupportDualHead = -1;
        fs::remove(VLIBC_DUALHEAD_MARKER);
        fs::remove(VLIBC_NOT_DUALHEAD_MARKER);
        fs::remove("/etc.defaults/vexainfo.conf");
    }
};

}  // namespace

TEST_F(Capabilities, KeyIsYesTable)
{
    struct Case {
        const char *name;
        const char *line;
        int expected;
    };
    const Case cases[] = {
        {"lower case", "supportraid=yes\n", 1},
        {"upper case", "supportraid=YES\n", 1},
        {"mixed case", "supportraid=Yes\n", 1},
        {"quoted", "supportraid=\"yes\"\n", 1},
        {"trailing blank", "supportraid=yes \n", 1},
        {"no", "supportraid=no\n", 0},
        {"five characters", "supportraid=yesss\n", 0},
        {"empty value", "supportraid=\n", 0},
        {"other key", "supportraidx=yes\n", 0},
        {"commented", "#supportraid=yes\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteCapabilities(std::string("unique=\"vexa_x\"\n") + c.line);
        EXPECT_EQ(VLIBCConfKeyIsYes("supportraid"), c.expected);
    }
    EXPECT_EQ(VLIBCConfKeyIsYes(nullptr), 0);
}

TEST_F(Capabilities, KeyIsYesReadsTheFileEveryTime)
{
    WriteCapabilities("support_emmc_boot=yes\n");
    EXPECT_EQ(VLIBCConfKeyIsYes("support_emmc_boot"), 1);
    WriteCapabilities("support_emmc_boot=no\n");
    EXPECT_EQ(VLIBCConfKeyIsYes("support_emmc_boot"), 0);
}

TEST_F(Capabilities, MissingFileAnswersNoEverywhere)
{
    EXPECT_EQ(VLIBCConfKeyIsYes("supportraid"), 0);
    EXPECT_EQ(VLIBCConfSupportRaid(), 0);
    EXPECT_EQ(VLIBCConfSupportUart2(), 0);
    EXPECT_EQ(VLIBCConfIsUsbkelp(), 0);
    EXPECT_EQ(VLIBCConfSupportDualHead(), 0);
    EXPECT_TRUE(fs::exists(VLIBC_NOT_DUALHEAD_MARKER));
    EXPECT_FALSE(fs::exists(VLIBC_DUALHEAD_MARKER));
}

TEST_F(Capabilities, CachedAnswersSurviveAChangedFile)
{
    WriteCapabilities("supportraid=yes\nusbkelp=YES\nsupportuart2=yes\n");
    EXPECT_EQ(VLIBCConfSupportRaid(), 1);
    EXPECT_EQ(VLIBCConfIsUsbkelp(), 1);
    EXPECT_EQ(VLIBCConfSupportUart2(), 1);
    WriteCapabilities("supportraid=no\nusbkelp=no\nsupportuart2=no\n");
    EXPECT_EQ(VLIBCConfSupportRaid(), 1);
    EXPECT_EQ(VLIBCConfIsUsbkelp(), 1);
    EXPECT_EQ(VLIBCConfSupportUart2(), 1);
}

TEST_F(Capabilities, FailedFirstReadIsCachedAsNo)
{
    EXPECT_EQ(VLIBCConfSupportRaid(), 0);
    WriteCapabilities("supportraid=yes\n");
    EXPECT_EQ(VLIBCConfSupportRaid(), 0);
}

TEST_F(Capabilities, SecondSerialLineNeedsExactlyLowerCaseYes)
{
    for (auto [value, expected] : {std::pair{"YES", 0}, std::pair{"Yes", 0}, std::pair{"yes", 1}}) {
        SCOPED_TRACE(value);
        gSupportUart2Cached = gSupportUart2 = 0;
        WriteCapabilities(std::string("supportuart2=") + value + "\n");
        EXPECT_EQ(VLIBCConfSupportUart2(), expected);
    }
}

TEST_F(Capabilities, DualHeadFromTheFileLeavesItsMarker)
{
    WriteCapabilities("support_dual_head=Yes\n");
    EXPECT_EQ(VLIBCConfSupportDualHead(), 1);
    EXPECT_TRUE(fs::is_regular_file(VLIBC_DUALHEAD_MARKER));
    EXPECT_EQ(fs::file_size(VLIBC_DUALHEAD_MARKER), 0u);
    EXPECT_FALSE(fs::exists(VLIBC_NOT_DUALHEAD_MARKER));

    // A later process takes the marker's word over the file's.
    gSupportDualHead = -1;
    WriteCapabilities("support_dual_head=no\n");
    EXPECT_EQ(VLIBCConfSupportDualHead(), 1);
}

TEST_F(Capabilities, DualHeadMarkersDecide)
{
    struct Case {
        const char *name;
        bool dual;
        bool notDual;
        const char *file;
        int expected;
    };
    const Case cases[] = {
        {"dual marker beats the file", true, false, "support_dual_head=no\n", 1},
        {"not-dual marker beats the file", false, true, "support_dual_head=yes\n", 0},
        {"both markers", true, true, "support_dual_head=no\n", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        WriteCapabilities(c.file);
        if (c.dual) {
            std::ofstream(VLIBC_DUALHEAD_MARKER).flush();
        }
        if (c.notDual) {
            std::ofstream(VLIBC_NOT_DUALHEAD_MARKER).flush();
        }
        EXPECT_EQ(VLIBCConfSupportDualHead(), c.expected);
    }
}

// A link planted at the marker's name must not make the answer write through it: the link
// answers nothing and goes before the marker is made; the answer itself stands.
TEST_F(Capabilities, DualHeadDoesNotFollowAPlantedLink)
{
    fs::create_directories("/var/victim");
    fs::create_symlink("/var/victim/created", VLIBC_NOT_DUALHEAD_MARKER);
    EXPECT_EQ(VLIBCConfSupportDualHead(), 0);
    EXPECT_FALSE(fs::exists("/var/victim/created"));
    bool logged = false;
    for (const std::string &line : vxt::SandboxSyslogLines()) {
        logged = logged || line.ends_with("removed '/tmp/.not.dualhead', a symbolic link with 1 links");
    }
    EXPECT_TRUE(logged);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(VLIBC_NOT_DUALHEAD_MARKER)));
    fs::remove(VLIBC_NOT_DUALHEAD_MARKER);
}

// Where the kernel lets anyone link any file, a user can give a file of root's a second name at a
// marker: it is root's, but it is no marker. Only root's regular file with one name answers; any
// other name of root's at either marker goes when the answer is written (the file it names
// stays), so that other processes, which look only at whether a marker exists, find root's
// answer alone.
TEST_F(Capabilities, OnlyRootsFileWithOneNameIsAMarker)
{
    struct Case {
        const char *name;
        const char *planted;
        std::function<void(const char *)> plant;
        const char *file;
        int expected;
        const char *answer;
    };
    const auto secondName = [](const char *marker) {
        std::ofstream("/tmp/root-file") << "root's";
        fs::create_hard_link("/tmp/root-file", marker);
    };
    const Case cases[] = {
        {"a second name of root's file as the not-dual marker of a dual-head system", VLIBC_NOT_DUALHEAD_MARKER,
         secondName, "support_dual_head=yes\n", 1, VLIBC_DUALHEAD_MARKER},
        {"a second name of root's file as the dual marker of a single-head system", VLIBC_DUALHEAD_MARKER,
         secondName, "support_dual_head=no\n", 0, VLIBC_NOT_DUALHEAD_MARKER},
        {"root's FIFO as the dual marker", VLIBC_DUALHEAD_MARKER,
         [](const char *marker) { ASSERT_EQ(mkfifo(marker, 0644), 0); }, "support_dual_head=no\n", 0,
         VLIBC_NOT_DUALHEAD_MARKER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        fs::remove("/tmp/root-file");
        WriteCapabilities(c.file);
        c.plant(c.planted);

        EXPECT_EQ(VLIBCConfSupportDualHead(), c.expected);

        EXPECT_FALSE(fs::exists(fs::symlink_status(c.planted))) << "only root's answer is left at the markers' names";
        struct stat st {};
        ASSERT_EQ(lstat(c.answer, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        if (fs::exists("/tmp/root-file")) {
            EXPECT_EQ(fs::hard_link_count("/tmp/root-file"), 1u) << "the file of root's stays, with its own name";
        }
        // A later process takes the marker's word.
        gSupportDualHead = -1;
        WriteCapabilities("");
        EXPECT_EQ(VLIBCConfSupportDualHead(), c.expected);
    }
}

// Anyone may create a file in /tmp: a marker of another user (uid 1000) answers nothing. The
// capability file answers, the user's marker steps aside (still theirs) so that other processes,
// which look only at whether a marker exists, find root's answer alone.
TEST_F(Capabilities, AnotherUsersMarkerAnswersNothing)
{
    struct Case {
        const char *name;
        const char *usersMarker;
        const char *file;
        int expected;
        const char *rootsMarker;
    };
    const Case cases[] = {
        {"the user's dual marker on a single-head system", VLIBC_DUALHEAD_MARKER, "support_dual_head=no\n", 0,
         VLIBC_NOT_DUALHEAD_MARKER},
        {"the user's not-dual marker on a dual-head system", VLIBC_NOT_DUALHEAD_MARKER, "support_dual_head=yes\n", 1,
         VLIBC_DUALHEAD_MARKER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        WriteCapabilities(c.file);
        std::ofstream(c.usersMarker).flush();
        ASSERT_EQ(lchown(c.usersMarker, 1000, 1000), 0);

        EXPECT_EQ(VLIBCConfSupportDualHead(), c.expected);

        EXPECT_FALSE(fs::exists(c.usersMarker)) << "only root's answer is left at the markers' names";
        struct stat st {};
        ASSERT_EQ(lstat(c.rootsMarker, &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        size_t aside = 0;
        const std::string prefix = fs::path(c.usersMarker).filename().string() + ".";
        for (const auto &entry : fs::directory_iterator("/tmp")) {
            if (entry.path().filename().string().starts_with(prefix) && lstat(entry.path().c_str(), &st) == 0 &&
                st.st_uid == 1000) {
                ++aside;
                fs::remove(entry.path());
            }
        }
        EXPECT_EQ(aside, 1u) << "the user's marker is kept beside";
    }
}
