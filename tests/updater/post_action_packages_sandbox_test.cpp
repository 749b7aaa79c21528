// The post-action's packages inside the appliance sandbox: moved onto the upgrade volume, the names
// they take, and names and paths that no shell ever reads.
#include "post_action_fixture.h"

namespace {

using PostActionShellText = PostActionRows<int>;

// The volume and the patch are rebuilt so that their paths and file names hold blanks, `;`,
// `$(...)` and `${IFS}`. If a shell ever read one of these strings, it would run a command; the
// loop at the end checks that no such command left a file behind.
TEST_P(PostActionShellText, NamesAndPathsAreNeverReadByAShell)
{
    // 1 makes the run decompress the archive and 0 only moves it; the instantiation below runs
    // both.
    const int alwaysDecompress = GetParam();
    // A volume and a patch directory whose paths hold blanks and shell characters, and
    // patch files named like shell commands and options.
    ASSERT_EQ(umount2(volume_.c_str(), MNT_DETACH), 0);
    // `volume_` is replaced before the run, so every later `Volume`, `ExpectPackagesMoved` and log
    // check uses the path holding shell characters.
    volume_ = (root_ / "v $(x);y").string();
    fs::create_directories(volume_);
    ASSERT_EQ(mount("vxt-volume", volume_.c_str(), "tmpfs", 0, "size=16M"), 0);
    // The updater reads the volume from `gszUpgradeVolume`, so it must get the same path as
    // `volume_`; `snprintf` keeps the copy within the buffer.
    std::snprintf(gszUpgradeVolume, sizeof gszUpgradeVolume, "%s", volume_.c_str());
    // These patch file names read as a command and as an option. A name such as `-rf` has to reach
    // the copy step as a plain name.
    MakePatch(root_ / "my patch;touch pwned", {"VERSION", "a;touch${IFS}pwned", "-rf", "zImage"});

    ASSERT_EQ(Run(alwaysDecompress), UPDT_RESULT_OK);
    const fs::path recover = sysRoot_ / ".vexa/patch";
    // Both odd names must reach the recover patch byte for byte, not be split or expanded.
    EXPECT_EQ(ReadAll(recover / "a;touch${IFS}pwned"), ReadAll(patch_ / "a;touch${IFS}pwned"));
    EXPECT_EQ(ReadAll(recover / "-rf"), ReadAll(patch_ / "-rf"));
    // The recover patch's list must still verify to 0, with lines for names that contain `;` and
    // `$`.
    EXPECT_EQ(VLIBCCksumListVerify(recover.c_str()), 0);
    ExpectArchivePlaced(alwaysDecompress != 0);
    ExpectPackagesMoved();
    // A `touch pwned` run by a shell leaves `pwned` in its working directory, so each likely
    // directory is checked, along with `y`.
    for (const fs::path &dir : {root_, patch_, fs::path(volume_), fs::path("/"), fs::path("/tmp")}) {
        EXPECT_FALSE(fs::exists(dir / "pwned")) << dir;
        EXPECT_FALSE(fs::exists(dir / "y")) << dir;
    }
}

INSTANTIATE_TEST_SUITE_P(PostAction, PostActionShellText, ::testing::Values(1, 0),
                         [](const ::testing::TestParamInfo<int> &info) {
                             // Rows are named after what is done with the archive: parameter 1
                             // gives "decompressed", 0 gives "moved".
                             return std::string(info.param != 0 ? "decompressed" : "moved");
                         });

TEST_F(PostAction, WithoutArchiveThePackagesAreStillMoved)
{
    SetModel(true, false);
    // With `hda1.tgz` gone, the run has no archive. Asking to decompress (`Run(1)`) must not stop
    // the packages from moving.
    fs::remove(patch_ / "hda1.tgz");
    // This list line names an archive that never comes. The run must neither create that archive
    // nor rewrite the volume's list.
    WriteAll(Volume("checksum.vexa"), "1 2 VexaUpgrade.tar 3 4\n");
    ASSERT_EQ(Run(1), UPDT_RESULT_OK);
    ExpectPackagesMoved();
    EXPECT_FALSE(fs::exists(Volume("VexaUpgrade.tar")));
    EXPECT_FALSE(fs::exists(Volume("VexaUpgrade.tar.gz")));
    EXPECT_EQ(ReadAll(Volume("checksum.vexa")), "1 2 VexaUpgrade.tar 3 4\n");
}

TEST_F(PostAction, PackagesThatCannotBeMovedAreOnlyLogged)
{
    SetModel(true, false);
    fs::remove(patch_ / "hda1.tgz");
    // With its second argument set, the test expects every move onto this volume to fail, while
    // the run still ends OK.
    MountVolume("16M", true);
    ASSERT_EQ(Run(1), UPDT_RESULT_OK);
    for (const char *line : {"mv packages to %V/VexaUpgradePackages fail.",
                             "mv indexdb.txz to %V/VexaUpgradeIndexdb.txz fail.",
                             "mv vexahdpack_img.txz to %V/VexaUpgradeVexahdpackImg.txz fail."}) {
        std::string text = line;
        // Each expected line holds `%V` exactly once. It is replaced by the volume path, so
        // "%V/VexaUpgradePackages" becomes `volume_` + "/VexaUpgradePackages".
        text.replace(text.find("%V"), 2, volume_);
        EXPECT_TRUE(Logged(text)) << text;
    }
    // A failed move leaves each item where it was in the patch.
    EXPECT_TRUE(fs::exists(patch_ / "packages/a.spk"));
    EXPECT_TRUE(fs::exists(patch_ / "indexdb.txz"));
    EXPECT_TRUE(fs::exists(patch_ / "vexahdpack_img.txz"));
}

// Each case gives a row name and a setup that puts an earlier run's leftovers at the names the
// packages step uses.
struct EarlierPlacementCase {
    const char *name;
    std::function<void(PostAction &)> setup;
};

const EarlierPlacementCase kEarlierPlacementCases[] = {
    {"packages directory",
     [](PostAction &t) {
         fs::create_directories(t.Volume("VexaUpgradePackages/old"));
         WriteAll(t.Volume("VexaUpgradePackages/old.spk"), "stale");
     }},
    {"link to a directory at the packages",
     [](PostAction &t) {
         fs::create_directories(t.root_ / "elsewhere");
         fs::create_directory_symlink(t.root_ / "elsewhere", t.Volume("VexaUpgradePackages"));
     }},
    {"directories at the archives",
     [](PostAction &t) {
         fs::create_directories(t.Volume("VexaUpgradeIndexdb.txz/x"));
         fs::create_directories(t.Volume("VexaUpgradeVexahdpackImg.txz"));
         // Each name holds the wrong kind of entry: a file where a directory goes, and directories
         // where files go.
         WriteAll(t.Volume("VexaUpgradePackages"), "a file");
     }},
};

void PrintTo(const EarlierPlacementCase &c, std::ostream *os)
{
    *os << c.name;
}

using PostActionEarlierPlacement = PostActionRows<EarlierPlacementCase>;

TEST_P(PostActionEarlierPlacement, WhatAnEarlierRunPlacedIsReplacedNotEntered)
{
    const EarlierPlacementCase &c = GetParam();
    SetModel(true, false);
    c.setup(*this);

    ASSERT_EQ(Run(1), UPDT_RESULT_OK);
    ExpectPackagesMoved();
    // Exactly the new package set must be present: the stale "old" and "old.spk" are gone, not
    // merged with the new files.
    EXPECT_EQ(Names(Volume("VexaUpgradePackages")), (std::set<std::string>{"a.spk", "VERSION"}));
    EXPECT_FALSE(fs::is_symlink(Volume("VexaUpgradePackages")));
    EXPECT_TRUE(fs::is_regular_file(Volume("VexaUpgradeIndexdb.txz")));
    EXPECT_TRUE(fs::is_regular_file(Volume("VexaUpgradeVexahdpackImg.txz")));
    // In the link case, the directory the link pointed to stays empty, so nothing was moved or
    // removed through the link.
    EXPECT_TRUE(Tree(root_ / "elsewhere").empty()) << "nothing moved through a link";
}

INSTANTIATE_TEST_SUITE_P(PostAction, PostActionEarlierPlacement, ::testing::ValuesIn(kEarlierPlacementCases),
                         RowName());

// What can stand at a name the packages step places an item at, and what must stay of it.
struct StandingCase {
    const char *name;
    // Puts something at the volume's path target; returns the files (path, content) that are not
    // an earlier run's and must still be there afterwards.
    std::function<std::map<fs::path, std::string>(PostAction &, const fs::path &target)> setup;
    bool placed;  // the new item takes the name
};

using Kept = std::map<fs::path, std::string>;
// Each case is combined below with each of the three items, which gives 21 rows.
const StandingCase kStandingCases[] = {
    {"an earlier run's item",
     [](PostAction &, const fs::path &target) {
         if (target.filename() == "VexaUpgradePackages") {
             fs::create_directories(target / "old");
             WriteAll(target / "old.spk", "an earlier run's package");
         } else {
             // An earlier run leaves each archive name as one regular file.
             WriteAll(target, "an earlier run's archive");
         }
         return Kept{};
     },
     true},
    {"a file",
     [](PostAction &, const fs::path &target) {
         WriteAll(target, "a file");
         // A file where a directory is placed is not a run's: it steps aside.
         return target.filename() == "VexaUpgradePackages"
                    ? Kept{{target.string() + ".old", "a file"}}
                    : Kept{};
     },
     true},
    {"a link to a non-empty directory",
     [](PostAction &t, const fs::path &target) {
         const fs::path elsewhere = t.root_ / "elsewhere";
         fs::create_directories(elsewhere / "sub");
         WriteAll(elsewhere / "mine.txt", "mine");
         WriteAll(elsewhere / "sub/deep.txt", "deep");
         fs::create_directory_symlink(elsewhere, target);
         // Replacing the link must leave the files of the directory it points to untouched.
         return Kept{{elsewhere / "mine.txt", "mine"}, {elsewhere / "sub/deep.txt", "deep"}};
     },
     true},
    {"a mount point holding a file",
     [](PostAction &t, const fs::path &target) {
         fs::create_directories(target);
         EXPECT_EQ(mount("vxt-usb", target.c_str(), "tmpfs", 0, "size=1M"), 0) << strerror(errno);
         // The mount is recorded so the test body can detach it afterwards.
         t.mounts_.push_back(target);
         WriteAll(target / "holiday.jpg", "a photo");
         return Kept{{target / "holiday.jpg", "a photo"}};
     },
     false},
    {"a bind mount of a directory of the volume",
     [](PostAction &t, const fs::path &target) {
         const fs::path shared = fs::path(t.volume_) / "shared";
         fs::create_directories(shared);
         WriteAll(shared / "doc.txt", "a document");
         fs::create_directories(target);
         // A bind mount shows the same files at two paths; both the source and the view must keep
         // `doc.txt`.
         EXPECT_EQ(mount(shared.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
         t.mounts_.push_back(target);
         return Kept{{shared / "doc.txt", "a document"}, {target / "doc.txt", "a document"}};
     },
     false},
    {"an empty directory",
     [](PostAction &, const fs::path &target) {
         fs::create_directories(target);
         return Kept{};
     },
     true},
    {"a directory of the user's own",
     [](PostAction &, const fs::path &target) {
         fs::create_directories(target / "sub");
         WriteAll(target / "sub/mine.txt", "mine");
         // The user's directory is expected to be renamed to the target name with ".old" appended,
         // with its contents kept. For an archive name this is, for example,
         // "VexaUpgradeIndexdb.txz.old/sub/mine.txt".
         return Kept{{target.string() + ".old/sub/mine.txt", "mine"}};
     },
     true},
};

// An item the packages step places.
struct Item {
    const char *source;  // in the patch
    const char *target;  // on the volume
    std::string content; // of the new item's one file (the packages: "a.spk")
};
// Each item gets its own content and size, so the check that the new item is in place can tell the
// three apart.
const Item kItems[] = {
    {"packages", "VexaUpgradePackages", vxt::PatternBytes(2000, 43)},
    {"indexdb.txz", "VexaUpgradeIndexdb.txz", vxt::PatternBytes(900, 40)},
    {"vexahdpack_img.txz", "VexaUpgradeVexahdpackImg.txz", vxt::PatternBytes(1200, 41)},
};

void PrintTo(const StandingCase &c, std::ostream *os)
{
    *os << c.name;
}

void PrintTo(const Item &item, std::ostream *os)
{
    *os << item.target;
}

using PostActionStanding = PostActionRows<std::tuple<StandingCase, Item>>;

TEST_P(PostActionStanding, PackagesStepTakesANameOnlyFromWhatAnEarlierRunLeft)
{
    const StandingCase &c = std::get<0>(GetParam());
    const Item &item = std::get<1>(GetParam());
    SetModel(true, false);
    // Without the archive, only the packages step places anything on the volume.
    fs::remove(patch_ / "hda1.tgz");
    const fs::path target = Volume(item.target);
    // `kept` lists the files that are not an earlier run's; they are compared after the run
    // whether or not the name was taken.
    const Kept kept = c.setup(*this, target);

    ASSERT_EQ(Run(0), UPDT_RESULT_OK);
    // For the packages, the directory's one file `a.spk` carries the content; each archive is the
    // file itself.
    const fs::path newFile = item.source == std::string("packages") ? target / "a.spk" : target;
    // In the cases that are placed, the item has left the patch and the target is no longer a
    // link.
    if (c.placed) {
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_EQ(ReadAll(newFile), item.content) << "the new item is in place";
        EXPECT_FALSE(fs::exists(patch_ / item.source));
    } else {
        // In a mount-point case, the item stays in the patch, the mount keeps standing, and the
        // refusal appears both in the run's log and in `/var/log/vexaupdate.log`.
        EXPECT_TRUE(fs::exists(patch_ / item.source)) << "the item stays in the patch";
        EXPECT_TRUE(fs::is_directory(target));
        EXPECT_FALSE(fs::exists(target / "a.spk")) << "nothing moved into the mount";
        EXPECT_FALSE(fs::exists(target / item.source)) << "nothing moved into the mount";
        EXPECT_TRUE(Mounted(target.string()));
        EXPECT_TRUE(Logged(target.string() + " is a mount point, left alone"));
        EXPECT_TRUE(Logged("mv " + std::string(item.source) + " to " + volume_ + "/" + item.target + " fail."));
        EXPECT_NE(ReadAll("/var/log/vexaupdate.log").find(target.string() + " is a mount point"),
                  std::string::npos);
    }
    for (const auto &[path, content] : kept) {
        EXPECT_EQ(ReadAll(path), content) << path;
    }
    // Mounts made by a setup are detached here, ignoring failures, and the list is emptied.
    for (const fs::path &mount : mounts_) {
        umount2(mount.c_str(), MNT_DETACH);
    }
    mounts_.clear();
}

INSTANTIATE_TEST_SUITE_P(PostAction, PostActionStanding,
                         ::testing::Combine(::testing::ValuesIn(kStandingCases), ::testing::ValuesIn(kItems)),
                         [](const ::testing::TestParamInfo<std::tuple<StandingCase, Item>> &info) {
                             // Each row is named from the case and the target, for example "a file
                             // at VexaUpgradePackages", passed through `TestName`.
                             return TestName(std::string(std::get<0>(info.param).name) + " at " +
                                             std::get<1>(info.param).target);
                         });

}  // namespace
