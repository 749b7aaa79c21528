// The removal of what the post-action placed on the upgrade volume, inside the appliance sandbox.
#include "post_action_fixture.h"

namespace {

// Every name the post-action places is filled, next to three names it does not own. The expected
// set shows three results: the placed files are deleted, the list and the two foreign files are
// kept, and the packages directory is renamed with an ".old" suffix rather than deleted, because
// it holds a file.
TEST_F(PostAction, RemovalTakesWhatWasPlacedAndKeepsTheRest)
{
    for (const char *name : {"VexaUpgrade.tar", "VexaUpgrade.tar.gz", "VexaUpgradeIndexdb.txz",
                             "VexaUpgradeVexahdpackImg.txz", "checksum.vexa", "VexaUpgrade.tar.old", "user.doc"}) {
        WriteAll(Volume(name), name);
    }
    fs::create_directories(Volume("VexaUpgradePackages/sub"));
    WriteAll(Volume("VexaUpgradePackages/sub/a.spk"), "a");

    UPDTRemoveUpgradeFiles();
    EXPECT_EQ(Names(volume_),
              (std::set<std::string>{"checksum.vexa", "VexaUpgrade.tar.old", "user.doc", "VexaUpgradePackages.old"}));
    EXPECT_EQ(ReadAll(Volume("VexaUpgradePackages.old/sub/a.spk")), "a") << "a directory with content steps aside";

    // Nothing left to remove: nothing fails.
    const size_t before = vxt::SandboxSyslogLines().size();
    // Only the count of syslog lines is compared, so any new line at all, not only an error, fails
    // this second removal on an emptied volume.
    UPDTRemoveUpgradeFiles();
    EXPECT_EQ(vxt::SandboxSyslogLines().size(), before);
}

// The rollback's removal never enters a mount point or what a link names.
TEST_F(PostAction, RemovalLeavesMountsAndWhatLinksName)
{
    fs::create_directories(Volume("VexaUpgradePackages"));
    // The packages name becomes a tmpfs mount holding a user's file, and it is recorded in mounts_
    // as soon as the mount succeeds.
    ASSERT_EQ(mount("vxt-usb", Volume("VexaUpgradePackages").c_str(), "tmpfs", 0, "size=1M"), 0) << strerror(errno);
    mounts_.push_back(Volume("VexaUpgradePackages"));
    WriteAll(Volume("VexaUpgradePackages/holiday.jpg"), "a photo");
    fs::create_directories(root_ / "elsewhere");
    WriteAll(root_ / "elsewhere/mine.txt", "mine");
    // The indexdb name is made a link to a directory outside the volume; the checks below expect
    // the link itself gone and the directory it names untouched.
    fs::create_directory_symlink(root_ / "elsewhere", Volume("VexaUpgradeIndexdb.txz"));
    WriteAll(Volume("VexaUpgrade.tar"), "this run's archive");

    UPDTRemoveUpgradeFiles();
    EXPECT_EQ(ReadAll(Volume("VexaUpgradePackages/holiday.jpg")), "a photo");
    EXPECT_TRUE(Logged(Volume("VexaUpgradePackages").string() + " is a mount point, left alone"));
    // symlink_status looks at the link, not at what it names, so this passes only when the link
    // itself was removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Volume("VexaUpgradeIndexdb.txz"))));
    EXPECT_EQ(ReadAll(root_ / "elsewhere/mine.txt"), "mine");
    EXPECT_FALSE(fs::exists(Volume("VexaUpgrade.tar")));
}

}  // namespace
