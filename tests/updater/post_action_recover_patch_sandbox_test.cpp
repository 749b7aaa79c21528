// The post-action's recover patch inside the appliance sandbox: the patch's own system files with
// their list lines under "/.vexa/patch" of the system partition, put in place whole or not at all.
#include "post_action_fixture.h"

namespace {

TEST_F(PostAction, RecoverPatchHoldsThePatchFilesWithTheirLines)
{
    ASSERT_EQ(Run(1, 400), UPDT_RESULT_OK);

    EXPECT_EQ(gMountCalls, std::vector<std::string>{"/dev/sda1"});
    EXPECT_EQ(gUmountCalls, std::vector<std::string>{"/tmpRoot"});
    EXPECT_FALSE(Mounted("/tmpRoot"));
    const fs::path recover = sysRoot_ / ".vexa/patch";
    EXPECT_EQ(Names(recover), (std::set<std::string>{"VERSION", "zImage", "rd.bin", "updater", "checksum.vexa"}))
        << "the earlier recover patch is gone, the archives and RedBoot.msys are not copied";
    for (const char *name : {"VERSION", "zImage", "rd.bin", "updater"}) {
        EXPECT_EQ(ReadAll(recover / name), ReadAll(patch_ / name)) << name;
    }
    // One line per file, exactly the patch's: "packages/VERSION" is another file.
    std::set<std::string> lines;
    for (const std::string &line : Lines(ReadAll(recover / "checksum.vexa"))) {
        lines.insert(line);
    }
    EXPECT_EQ(lines, (std::set<std::string>{PatchLine("VERSION"), PatchLine("zImage"), PatchLine("rd.bin"),
                                            PatchLine("updater")}));
    EXPECT_EQ(VLIBCCksumListVerify(recover.c_str()), 0);
    EXPECT_TRUE(Logged("successfully backup image for System Migration in path (/tmpRoot/.vexa/patch)."));
    EXPECT_EQ(Names(sysRoot_ / ".vexa"), std::set<std::string>{"patch"}) << "nothing of the build left beside it";

    ExpectArchivePlaced(true);
    ExpectPackagesMoved();
    EXPECT_EQ(ReadAll("/tmp/update.progress").substr(0, 5), "C:70:");
}

TEST_F(PostAction, UsbkelpModelHasNoRecoverPatch)
{
    SetModel(true, true);
    ASSERT_EQ(Run(0), UPDT_RESULT_OK);
    EXPECT_TRUE(gMountCalls.empty());
    EXPECT_TRUE(gUmountCalls.empty());
    EXPECT_EQ(Names(sysRoot_ / ".vexa/patch"), std::set<std::string>{"zImage.old"});
    ExpectArchivePlaced(false);
    ExpectPackagesMoved();
}

struct RecoverFailureCase {
    const char *name;
    std::function<void(PostAction &, const fs::path &patch)> setup;
    std::vector<std::string> logged;
};

const RecoverFailureCase kRecoverFailureCases[] = {
    {"a patch file without a line in the list",
     [](PostAction &, const fs::path &patch) { WriteAll(patch / "extra.bin", "no line for me"); },
     {"failed to get checksum, file(extra.bin), Error[1]", "fail to back up image to /tmpRoot/.vexa/patch"}},
    {"a line naming the file only inside another path",
     [](PostAction &, const fs::path &patch) {
         WriteAll(patch / "a.spk", "not the package");
     },
     {"failed to get checksum, file(a.spk), Error[1]"}},
    {"the system partition cannot be mounted",
     [](PostAction &, const fs::path &) { gMountStatus = 32; },
     {"fail to mount root partition at /tmpRoot"}},
    {"the system partition is full",
     [](PostAction &t, const fs::path &) { t.SmallSystemPartition("12K"); },
     {"not enough space.", "fail to backup image files. file(", "fail to back up image to /tmpRoot/.vexa/patch"}},
    {"the list cannot be copied once every file is",
     [](PostAction &t, const fs::path &) {
         fs::copy_file("/bin/cp", t.root_ / "cp.real");
         t.Override("/bin/cp", "#!/bin/sh\ncase \"$2\" in /tmp/*) exit 1;; esac\nexec " +
                                   (t.root_ / "cp.real").string() + " \"$@\"\n");
     },
     {"failed to update recover patch checksum", "fail to back up image to /tmpRoot/.vexa/patch"}},
};

void PrintTo(const RecoverFailureCase &c, std::ostream *os)
{
    *os << c.name;
}

using PostActionRecoverFailure = PostActionRows<std::tuple<RecoverFailureCase, bool>>;

TEST_P(PostActionRecoverFailure, FailedRecoverPatchEndsTheRunOnlyOnDualHeadSystems)
{
    const RecoverFailureCase &c = std::get<0>(GetParam());
    const bool dualHead = std::get<1>(GetParam());
    SetModel(false, dualHead);
    c.setup(*this, patch_);
    const auto before = Tree(sysRoot_ / ".vexa");

    const int rc = Run(1);
    overrides_.clear();
    EXPECT_EQ(Tree(sysRoot_ / ".vexa"), before) << "the earlier recover patch stays, nothing is left beside it";
    EXPECT_EQ(gUmountCalls, std::vector<std::string>{"/tmpRoot"}) << "unmounted on every path";
    EXPECT_FALSE(Mounted("/tmpRoot"));
    for (const std::string &line : c.logged) {
        EXPECT_TRUE(Logged(line)) << line;
    }
    if (dualHead) {
        EXPECT_EQ(rc, UPDT_RESULT_RECOVER_PATCH);
        EXPECT_TRUE(Logged("Failed to backup image"));
        ExpectNothingPlaced();
    } else {
        EXPECT_EQ(rc, UPDT_RESULT_OK);
        ExpectArchivePlaced(true);
        ExpectPackagesMoved();
    }
}

INSTANTIATE_TEST_SUITE_P(PostAction, PostActionRecoverFailure,
                         ::testing::Combine(::testing::ValuesIn(kRecoverFailureCases), ::testing::Bool()),
                         RowOnSystemName());

// A FIFO planted at the patch's list is refused at once (the alarm ends the program should a
// regression block on it) and fails the recover patch like any other failure.
TEST_F(PostAction, FifoAtThePatchListFailsTheRecoverPatchWithoutBlocking)
{
    SetModel(false, true);
    fs::remove(patch_ / "checksum.vexa");
    ASSERT_EQ(mkfifo((patch_ / "checksum.vexa").c_str(), 0644), 0);
    alarm(120);
    const int rc = Run(1);
    alarm(0);
    EXPECT_EQ(rc, UPDT_RESULT_RECOVER_PATCH);
    EXPECT_TRUE(Logged("refused to read checksum.vexa: a FIFO"));
    EXPECT_TRUE(Logged("failed to get checksum, file("));
    EXPECT_EQ(gUmountCalls, std::vector<std::string>{"/tmpRoot"});
    ExpectNothingPlaced();
}

// The recover list is the run's own file under a fresh name: someone else's file at the name an
// earlier version used, there before the run and put back once the first file is copied, neither
// fails the run nor takes a line of it, and stays as its owner left it.
TEST_F(PostAction, SomeoneElsesFileAtTheFormerRecoverListNameIsNotInTheWay)
{
    SetModel(false, true);
    const fs::path planted = "/tmp/checksum.vexa.recover";
    const auto plant = "[ -e " + planted.string() + " ] || { echo '1 1 planted' > " + planted.string() +
                       "; chown 65534 " + planted.string() + "; }";
    fs::remove(planted);
    ASSERT_EQ(std::system(plant.c_str()), 0);
    fs::copy_file("/bin/cp", root_ / "cp.real");
    Override("/bin/cp", "#!/bin/sh\n" + plant + "\nexec " +
                            (root_ / "cp.real").string() + " \"$@\"\n");

    const int rc = Run(1);
    overrides_.clear();
    ASSERT_EQ(rc, UPDT_RESULT_OK);
    ExpectNewRecoverPatch();
    EXPECT_EQ(ReadAll(planted), "1 1 planted\n");
    struct stat st {};
    ASSERT_EQ(lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    fs::remove(planted);
    for (const auto &entry : fs::directory_iterator("/tmp")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("checksum.vexa.recover"))
            << entry.path() << ": the run's own list is removed";
    }
}

TEST_F(PostAction, PatchWithOnlyArchivesHasNoRecoverPatch)
{
    for (const char *name : {"VERSION", "zImage", "rd.bin", "updater"}) {
        fs::remove(patch_ / name);
    }
    SetModel(false, true);
    const auto before = Tree(sysRoot_ / ".vexa");
    EXPECT_EQ(Run(1), UPDT_RESULT_RECOVER_PATCH);
    EXPECT_TRUE(Logged("failed to update recover patch checksum"));
    EXPECT_EQ(Tree(sysRoot_ / ".vexa"), before);
    ExpectNothingPlaced();
}

struct ListSpellingCase {
    const char *name;
    std::string path;  // how the list spells "zImage"
    bool copied;       // the line describes the file
};

const ListSpellingCase kListSpellingCases[] = {
    {"plain name", "zImage", true},
    {"dot-slash prefix", "./zImage", true},
    {"repeated slashes and dots", ".//.///zImage", true},
    {"another directory's file", "sub/zImage", false},
    {"a parent component", "sub/../zImage", false},
    {"an absolute path", "/zImage", false},
    {"the name as a directory", "zImage/", false},
    {"a dot after the name", "zImage/.", false},
    {"another case", "ZIMAGE", false},
    {"a longer name", "zImage.bak", false},
};

void PrintTo(const ListSpellingCase &c, std::ostream *os)
{
    *os << c.name;
}

using PostActionListSpelling = PostActionRows<ListSpellingCase>;

TEST_P(PostActionListSpelling, ListLineIsFoundWhateverTheSpellingOfItsPath)
{
    const ListSpellingCase &c = GetParam();
    SetModel(false, true);
    SpellListPath("zImage", c.path);

    const int rc = Run(1);
    if (c.copied) {
        ASSERT_EQ(rc, UPDT_RESULT_OK);
        ExpectNewRecoverPatch();
        const auto lines = Lines(ReadAll(Recover() / "checksum.vexa"));
        EXPECT_EQ(std::count(lines.begin(), lines.end(), PatchLine(c.path)), 1) << "copied as the patch has it";
    } else {
        EXPECT_EQ(rc, UPDT_RESULT_RECOVER_PATCH);
        EXPECT_TRUE(Logged("failed to get checksum, file(zImage), Error[1]"));
        EXPECT_EQ(Names(Recover()), std::set<std::string>{"zImage.old"});
    }
}

INSTANTIATE_TEST_SUITE_P(PostAction, PostActionListSpelling, ::testing::ValuesIn(kListSpellingCases), RowName());

// The post-action of the set-up under VXT_POST_ACTION_ROOT (a dual-head model, as PostAction lays
// it out), run by the test below in a process where renameat2 cannot exchange two names.
TEST(PostActionRestricted, DISABLED_RunInTheSetUpGiven)
{
    const char *root = std::getenv("VXT_POST_ACTION_ROOT");
    ASSERT_NE(root, nullptr);
    gSysRoot = (fs::path(root) / "sys").string();
    std::snprintf(gszUpgradeVolume, sizeof gszUpgradeVolume, "%s", (fs::path(root) / "vol").c_str());
    std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", (fs::path(root) / "patch").c_str());
    ASSERT_EQ(chdir(gszPatchDir), 0);
    PostAction::SetModel(false, true);
    vxt::ReportRestricted(PostAction::Run(1));
}

struct ExchangeCase {
    const char *name;
    int err;
    bool replaced;  // the new recover patch takes the place of the earlier one
};

const ExchangeCase kExchangeCases[] = {
    {"file system without exchange", EINVAL, true},
    {"kernel without the request", ENOSYS, true},
    {"exchange fails", EIO, false},
};

void PrintTo(const ExchangeCase &c, std::ostream *os)
{
    *os << c.name;
}

using PostActionExchange = PostActionRows<ExchangeCase>;

TEST_P(PostActionExchange, RecoverPatchIsPutInPlaceWithoutExchangeOrKeptWhenThePlacingFails)
{
    const ExchangeCase &c = GetParam();
    const auto before = Tree(sysRoot_ / ".vexa");
    const int rc = vxt::RunTestRestricted("refuse-exchange=" + std::to_string(c.err),
                                          "PostActionRestricted.DISABLED_RunInTheSetUpGiven",
                                          {"VXT_POST_ACTION_ROOT=" + root_.string()});
    while (umount2("/tmpRoot", MNT_DETACH) == 0) {
    }
    if (c.replaced) {
        EXPECT_EQ(rc, UPDT_RESULT_OK);
        ExpectNewRecoverPatch();
    } else {
        EXPECT_EQ(rc, UPDT_RESULT_RECOVER_PATCH);
        EXPECT_TRUE(Logged("exchange of /tmpRoot/.vexa/patch.new and /tmpRoot/.vexa/patch failed, errno=5"));
        EXPECT_EQ(Tree(sysRoot_ / ".vexa"), before) << "the earlier recover patch stays, nothing is left beside it";
        ExpectNothingPlaced();
    }
}

INSTANTIATE_TEST_SUITE_P(PostAction, PostActionExchange, ::testing::ValuesIn(kExchangeCases), RowName());

// What an interrupted run can leave beside the recover patch, and which recover patch stands after
// a run that fails its own recover patch.
enum class Left {
    kHalfBuilt,          // "patch.new" half built beside "patch"
    kNewWhole,           // "patch.new" whole beside "patch": the placement did not finish
    kBetweenRenamesHalf, // "patch.old" and a half "patch.new", no "patch"
    kBetweenRenamesWhole,// "patch.old" and a whole "patch.new", no "patch": the placement had finished
    kOldNotRemoved,      // "patch" replaced, "patch.old" not yet removed
};

struct LeftoverCase {
    const char *name;
    Left left;
    bool fails;                       // this run's recover patch fails
    const char *standing;             // file of the recover patch in place after a failed run
};

const LeftoverCase kLeftoverCases[] = {
    {"stopped while building, this run succeeds", Left::kHalfBuilt, false, ""},
    {"stopped while building, this run fails", Left::kHalfBuilt, true, "zImage.old"},
    {"stopped before the replacement, this run succeeds", Left::kNewWhole, false, ""},
    {"stopped before the replacement, this run fails", Left::kNewWhole, true, "zImage.old"},
    {"stopped between the renames, half a new one, this run succeeds", Left::kBetweenRenamesHalf, false, ""},
    {"stopped between the renames, half a new one, this run fails", Left::kBetweenRenamesHalf, true, "zImage.old"},
    {"stopped between the renames, a whole new one, this run succeeds", Left::kBetweenRenamesWhole, false, ""},
    {"stopped between the renames, a whole new one, this run fails", Left::kBetweenRenamesWhole, true,
     "zImage.new"},
    {"stopped before the earlier one was removed, this run succeeds", Left::kOldNotRemoved, false, ""},
    {"stopped before the earlier one was removed, this run fails", Left::kOldNotRemoved, true, "zImage.new"},
};

void PrintTo(const LeftoverCase &c, std::ostream *os)
{
    *os << c.name;
}

using PostActionLeftover = PostActionRows<LeftoverCase>;

TEST_P(PostActionLeftover, WhatAnInterruptedRunLeftIsClearedOrPutBack)
{
    const LeftoverCase &c = GetParam();
    SetModel(false, true);
    const fs::path vexa = sysRoot_ / ".vexa";
    // A whole recover patch of an interrupted run: one file with its list line.
    const auto whole = [&](const fs::path &dir) {
        fs::create_directories(dir);
        WriteAll(dir / "zImage.new", "interrupted run's kernel");
        vxt::CksumListWrite(dir, {vxt::CksumLineMake(dir, "zImage.new")}, false);
    };
    switch (c.left) {
    case Left::kHalfBuilt:
        fs::create_directories(vexa / "patch.new");
        WriteAll(vexa / "patch.new/zImage", "half a kernel");
        break;
    case Left::kNewWhole:
        whole(vexa / "patch.new");
        break;
    case Left::kBetweenRenamesHalf:
        fs::create_directories(vexa / "patch.new");
        WriteAll(vexa / "patch.new/zImage", "half a kernel");
        fs::rename(vexa / "patch", vexa / "patch.old");
        break;
    case Left::kBetweenRenamesWhole:
        whole(vexa / "patch.new");
        fs::rename(vexa / "patch", vexa / "patch.old");
        break;
    case Left::kOldNotRemoved:
        fs::rename(vexa / "patch", vexa / "patch.old");
        whole(vexa / "patch");
        break;
    }
    if (c.fails) {
        WriteAll(patch_ / "extra.bin", "no line for me");
    }

    const int rc = Run(1);
    if (c.fails) {
        EXPECT_EQ(rc, UPDT_RESULT_RECOVER_PATCH);
        EXPECT_EQ(Names(vexa), std::set<std::string>{"patch"}) << "nothing of the interrupted run beside it";
        EXPECT_TRUE(fs::exists(Recover() / c.standing)) << c.standing;
        if (std::string_view(c.standing) == "zImage.new") {
            EXPECT_EQ(VLIBCCksumListVerify(Recover().c_str()), 0);
        }
    } else {
        EXPECT_EQ(rc, UPDT_RESULT_OK);
        ExpectNewRecoverPatch();
    }
}

INSTANTIATE_TEST_SUITE_P(PostAction, PostActionLeftover, ::testing::ValuesIn(kLeftoverCases), RowName());

struct SettleCase {
    const char *name;
    std::function<void(PostAction &)> earlier;  // what the system partition holds before the run
};

// A run that fails after its recover patch was put in place leaves the system it had: the recover
// patch must be the one that describes it, or none when it had none.
const SettleCase kSettleCases[] = {
    {"an earlier recover patch", [](PostAction &) {}},
    {"no recover patch", [](PostAction &t) { fs::remove_all(t.sysRoot_ / ".vexa/patch"); }},
    {"no .vexa at all", [](PostAction &t) { fs::remove_all(t.sysRoot_ / ".vexa"); }},
};

const PlacementFailureCase kSettleFailures[] = {
    {"decompression fails",
     [](PostAction &t) {
         t.archive_ = "not an xz archive";
         WriteAll(t.patch_ / "hda1.tgz", t.archive_);
     },
     "", "", 1, "UPDTExecute(/usr/bin/xz -cd "},
    {"checksum line fails", [](PostAction &) {}, "/usr/bin/cksum", "#!/bin/sh\nexit 1\n", 0,
     "Failed to write checksum of "},
};

void PrintTo(const SettleCase &c, std::ostream *os)
{
    *os << c.name;
}

void PrintTo(const PlacementFailureCase &c, std::ostream *os)
{
    *os << c.name;
}

using PostActionSettle = PostActionRows<std::tuple<PlacementFailureCase, SettleCase, bool>>;

TEST_P(PostActionSettle, FailedPlacementLeavesTheRecoverPatchThatWasThere)
{
    const PlacementFailureCase &f = std::get<0>(GetParam());
    const SettleCase &e = std::get<1>(GetParam());
    const bool dualHead = std::get<2>(GetParam());
    SetModel(false, dualHead);
    e.earlier(*this);
    f.setup(*this);
    const bool hadVexa = fs::exists(sysRoot_ / ".vexa");
    const auto before = Tree(sysRoot_ / ".vexa");
    std::unique_ptr<ProgramOverride> override;
    if (!f.program.empty()) {
        override = std::make_unique<ProgramOverride>(f.program, f.script, root_);
    }

    EXPECT_EQ(Run(f.alwaysDecompress), UPDT_RESULT_PLACEMENT);
    override.reset();
    EXPECT_TRUE(Logged("successfully backup image for System Migration")) << "the recover patch was made";
    EXPECT_TRUE(Logged(f.logged)) << f.logged;
    EXPECT_EQ(fs::exists(sysRoot_ / ".vexa"), hadVexa);
    EXPECT_EQ(Tree(sysRoot_ / ".vexa"), before);
    EXPECT_EQ(gMountCalls.size(), 1u);
    EXPECT_EQ(gUmountCalls, std::vector<std::string>{"/tmpRoot"});
    EXPECT_FALSE(Mounted("/tmpRoot"));
    ExpectNothingPlaced();
}

INSTANTIATE_TEST_SUITE_P(PostAction, PostActionSettle,
                         ::testing::Combine(::testing::ValuesIn(kSettleFailures), ::testing::ValuesIn(kSettleCases),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<PlacementFailureCase, SettleCase, bool>> &info) {
                             return TestName(std::string(std::get<0>(info.param).name) + ", " +
                                             std::get<1>(info.param).name +
                                             (std::get<2>(info.param) ? ", dual-head" : ", single"));
                         });

// Removing the new recover patch after a failed placement may stop half-way (an I/O error, a
// power cut): the earlier one never left its place, and the next run clears what is left.
using PostActionPutBack = PostActionRows<bool>;

TEST_P(PostActionPutBack, EarlierRecoverPatchStaysWhileTheNewOneIsRemoved)
{
    const bool earlier = GetParam();
    SetModel(false, true);
    if (!earlier) {
        fs::remove_all(Recover());
    }
    const auto before = Tree(sysRoot_ / ".vexa");
    archive_ = "not an xz archive";
    WriteAll(patch_ / "hda1.tgz", archive_);
    {
        // Removes one file of the tree it is given, then fails.
        ProgramOverride rm("/bin/rm", "#!/bin/sh\nf=$(find \"$2\" -type f | head -n 1)\n"
                                      "[ -n \"$f\" ] && unlink \"$f\"\nexit 1\n", root_);
        EXPECT_EQ(Run(1), UPDT_RESULT_PLACEMENT);
    }
    auto after = Tree(sysRoot_ / ".vexa");
    std::erase_if(after, [](const auto &entry) { return entry.first.starts_with("patch.new"); });
    EXPECT_EQ(after, before) << "the recover patch that was there, whole, and nothing of the new one in place";

    // The next run, with a good archive, keeps nothing of the half-removed one.
    MakePatch(patch_);
    ASSERT_EQ(Run(1), UPDT_RESULT_OK);
    ExpectNewRecoverPatch();
}

INSTANTIATE_TEST_SUITE_P(PostAction, PostActionPutBack, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return std::string(info.param ? "an_earlier_recover_patch" : "no_recover_patch");
                         });

struct RoomCase {
    const char *name;
    bool oneCopyOnly;    // the partition holds one recover patch but not two
    bool reservedEdge;   // what is free is kept back for root: none of it for ordinary use
    bool placementFails;
    std::string logged;
};

const RoomCase kRoomCases[] = {
    {"room for two", false, false, false, "recover patch built beside the earlier one ("},
    {"room for one", true, false, false, "no room for the recover patch beside the earlier one ("},
    {"room for one, the placement fails", true, false, true,
     "the earlier recover patch is back in /tmpRoot/.vexa/patch from "},
    {"room for one in the blocks kept for root", true, true, false,
     "no room for the recover patch beside the earlier one ("},
};

void PrintTo(const RoomCase &c, std::ostream *os)
{
    *os << c.name;
}

using PostActionRoom = PostActionRows<RoomCase>;

// An earlier recover patch as large as the new one (half as large, as an earlier release brought,
// when small), with its list; the bytes a copy of the new one takes in blocks of 4096.
std::uintmax_t WriteEarlierRecoverPatch(PostAction &t, bool small)
{
    std::uintmax_t copy = 4096;  // the new one's list
    fs::create_directories(t.sysRoot_ / ".vexa/patch");
    for (const char *name : {"VERSION", "zImage", "rd.bin", "updater"}) {
        const std::uintmax_t size = fs::file_size(t.patch_ / name);
        WriteAll(t.sysRoot_ / ".vexa/patch" / name, vxt::PatternBytes(small ? size / 2 : size, 99));
        copy += (size + 4095) / 4096 * 4096;
    }
    WriteAll(t.sysRoot_ / ".vexa/patch/checksum.vexa", "earlier list\n");
    return copy;
}

TEST_P(PostActionRoom, EarlierRecoverPatchMakesRoomOnlyAsideAndComesBackUnlessReplaced)
{
    const RoomCase &c = GetParam();
    SetModel(false, true);
    PatchOnDiskVolume();
    if (c.reservedEdge) {
        // An ext4 partition that keeps half its blocks for root.
        const fs::path image = root_ / "sys.img";
        const std::string make = "/usr/sbin/mkfs.ext4 -q -F -m 50 -b 4096 '" + image.string() + "' 8M && " +
                                 "mount -o loop '" + image.string() + "' '" + sysRoot_.string() + "'";
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        mounts_.push_back(sysRoot_);
    } else {
        SmallSystemPartition("2M");
    }
    // At the reserved-block edge the earlier one alone does not make room for the new one.
    const std::uintmax_t copy = WriteEarlierRecoverPatch(*this, c.reservedEdge);
    if (c.oneCopyOnly) {
        // Half a copy left free (three quarters, to root alone, at the reserved-block edge). ext4 counts in its free
        // blocks a few that it keeps for its own metadata (2% of them here): those are never room.
        const std::uintmax_t kept = c.reservedEdge ? (8u << 20) / 4096 / 50 * 4096 : 0;
        FillLeaving(sysRoot_, c.reservedEdge ? copy * 3 / 4 : copy / 2);
        struct statfs st {};
        ASSERT_EQ(statfs(sysRoot_.c_str(), &st), 0);
        ASSERT_LT(static_cast<std::uintmax_t>(st.f_bfree) * st.f_bsize, kept + copy) << "no room for a second copy";
        if (c.reservedEdge) {
            ASSERT_EQ(st.f_bavail, 0u) << "none of it for ordinary use";
            ASSERT_GT(static_cast<std::uintmax_t>(st.f_bfree) * st.f_bsize, copy) << "root's free count holds a copy";
        }
    }
    if (c.placementFails) {
        archive_ = "not an xz archive";
        WriteAll(patch_ / "hda1.tgz", archive_);
    }
    const auto before = Tree(sysRoot_ / ".vexa");

    const int rc = Run(1);
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
    if (c.oneCopyOnly) {
        const std::string aside = "the earlier recover patch waits in " + patch_.parent_path().string() + "/" + kAsidePrefix;
        EXPECT_TRUE(Logged(aside)) << aside;
    }
    if (c.placementFails) {
        EXPECT_EQ(rc, UPDT_RESULT_PLACEMENT);
        EXPECT_EQ(Tree(sysRoot_ / ".vexa"), before) << "the earlier recover patch back whole, nothing beside it";
    } else {
        ASSERT_EQ(rc, UPDT_RESULT_OK);
        ExpectNewRecoverPatch();
    }
    EXPECT_EQ(AsideCopies(), std::set<std::string>{}) << "nothing is left aside";
    EXPECT_FALSE(AsideRecorded());
    EXPECT_FALSE(Mounted("/tmpRoot"));
}

INSTANTIATE_TEST_SUITE_P(PostAction, PostActionRoom, ::testing::ValuesIn(kRoomCases), RowName());

// Where the earlier recover patch cannot wait whole on a volume, it never leaves its place: the new
// one is tried beside it, and where the two do not fit, the recover patch fails with the earlier one
// in place.
struct NotAsideCase {
    const char *name;
    std::function<void(PostAction &)> partition;  // mounts the system partition
    std::function<void(PostAction &)> setup;      // once the earlier recover patch is there
    std::string logged;
};

const NotAsideCase kNotAsideCases[] = {
    {"the patch directory lies in a file system that a power cut empties",
     [](PostAction &t) { t.SmallSystemPartition("2M"); }, [](PostAction &) {},
     "does not keep its files over a power cut: the earlier recover patch is not set aside there"},
    {"the patch directory lies on the system partition",
     [](PostAction &t) {
         const fs::path image = t.root_ / "sys.img";
         const std::string make = "/sbin/mke2fs -q -F -t ext4 -m 0 -E root_owner=0:0 '" + image.string() +
                                  "' 8M && mount -o loop '" + image.string() + "' '" + t.sysRoot_.string() + "'";
         ASSERT_EQ(std::system(make.c_str()), 0) << make;
         t.mounts_.push_back(t.sysRoot_);
         t.MakePatch(t.sysRoot_ / "upd@te");
     },
     [](PostAction &) {}, "lies on the system partition: setting the earlier recover patch aside there makes no room"},
    {"the earlier recover patch holds a link",
     [](PostAction &t) {
         t.PatchOnDiskVolume();
         t.SmallSystemPartition("2M");
     },
     [](PostAction &t) { fs::create_symlink("zImage", t.Recover() / "kernel"); },
     "/tmpRoot/.vexa/patch/kernel is not a regular file: the recover patch cannot be set aside"},
    {"no room on the volume for the copy",
     [](PostAction &t) {
         t.PatchOnDiskVolume();
         t.SmallSystemPartition("2M");
     },
     [](PostAction &t) {
         fs::create_directory(t.patch_.parent_path() / "full");
         PostAction::FillLeaving(t.patch_.parent_path() / "full", 4096);
     },
     "the earlier recover patch could not be set aside in "},
    {"the record cannot be written",
     [](PostAction &t) {
         t.PatchOnDiskVolume();
         t.SmallSystemPartition("2M");
     },
     [](PostAction &t) {
         fs::create_directories(UPDT_RECORD_DIR);
         ASSERT_EQ(mount("vxt-records", UPDT_RECORD_DIR, "tmpfs", 0, "size=4k,mode=0755"), 0) << strerror(errno);
         t.mounts_.push_back(UPDT_RECORD_DIR);
         WriteAll(fs::path(UPDT_RECORD_DIR) / "full", std::string(4096, 'x'));
     },
     "the earlier recover patch could not be set aside in "},
    {"something else stands at the record's name",
     [](PostAction &t) {
         t.PatchOnDiskVolume();
         t.SmallSystemPartition("2M");
     },
     [](PostAction &) {
         fs::create_directories(UPDT_RECORD_DIR);
         WriteAll(fs::path(UPDT_RECORD_DIR) / kAsideRecord, "not a record");
     },
     "what stands at the record interrupted-recover-patch cannot be settled: nothing is set aside"},
};

void PrintTo(const NotAsideCase &c, std::ostream *os)
{
    *os << c.name;
}

using PostActionNotAside = PostActionRows<NotAsideCase>;

TEST_P(PostActionNotAside, EarlierRecoverPatchThatCannotWaitOnAVolumeStaysInPlace)
{
    const NotAsideCase &c = GetParam();
    SetModel(false, true);
    c.partition(*this);
    const std::uintmax_t copy = WriteEarlierRecoverPatch(*this, false);
    c.setup(*this);
    FillLeaving(sysRoot_, copy / 2);
    const auto before = Tree(sysRoot_ / ".vexa");

    EXPECT_EQ(Run(1), UPDT_RESULT_RECOVER_PATCH);
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
    EXPECT_TRUE(Logged("fail to back up image to /tmpRoot/.vexa/patch")) << "tried beside it, without room";
    EXPECT_EQ(Tree(sysRoot_ / ".vexa"), before) << "the earlier recover patch stays whole, nothing beside it";
    EXPECT_EQ(AsideCopies(), std::set<std::string>{}) << "nothing of a copy is left";
    const fs::path record = fs::path(UPDT_RECORD_DIR) / kAsideRecord;
    if (fs::exists(record)) {
        EXPECT_EQ(ReadAll(record), "not a record") << "what is no record of the run's is left as it is";
        fs::remove(record);
    }
    EXPECT_FALSE(AsideRecorded());
    EXPECT_FALSE(Mounted("/tmpRoot"));
    ExpectNothingPlaced();
}

INSTANTIATE_TEST_SUITE_P(PostAction, PostActionNotAside, ::testing::ValuesIn(kNotAsideCases), RowName());

// An earlier recover patch that a run set aside and could not put back (cut off, or without room),
// as the next run finds it: the record and the copy beside the patch directory, and no recover patch
// at its place. The copy is put back only when it is exactly the one recorded and as this updater
// left it; anything else at its name is never taken, and left as it is.
void SetAsideByHand(PostAction &t, const fs::path &aside)
{
    fs::create_directory(aside);
    fs::permissions(aside, fs::perms::owner_all);
    UPDT_RECORD record;
    record.dir = aside.string();
    for (const auto &entry : fs::directory_iterator(t.Recover())) {
        const std::string content = ReadAll(entry.path());
        fs::copy_file(entry.path(), aside / entry.path().filename());
        record.items.push_back({entry.path().filename().string(), 0, content.size(),
                                UPDTRecordDigest(UPDT_RECORD_DIGEST_SEED, content.data(), content.size())});
    }
    ASSERT_TRUE(UPDTRecordWrite("test", kAsideRecord, record));
    fs::remove_all(t.Recover());
}

struct AsideFoundCase {
    const char *name;
    std::function<void(const fs::path &aside)> change;  // what became of the copy since
    bool putBack;            // the earlier recover patch comes back from it
    bool ours;               // what stands there is the run's own, removed once another recover patch is in place
    std::string logged;
};

const AsideFoundCase kAsideFoundCases[] = {
    {"as it was left", [](const fs::path &) {}, true, true,
     "the earlier recover patch is back in /tmpRoot/.vexa/patch from "},
    {"a file changed", [](const fs::path &a) { WriteAll(a / "zImage.old", "earlier kernel, changed"); }, false, true,
     "/zImage.old is not the file recorded ("},
    {"a file of another user", [](const fs::path &a) { ASSERT_EQ(chown((a / "zImage.old").c_str(), 1000, 1000), 0); },
     false, true, "/zImage.old is not a file this updater left (uid 1000"},
    {"a file with a second name",
     [](const fs::path &a) { fs::create_hard_link(a / "zImage.old", a.parent_path() / "second-name"); }, false, true,
     "/zImage.old is not a file this updater left (uid 0"},
    {"a directory of another user in its place", [](const fs::path &a) { ASSERT_EQ(chown(a.c_str(), 1000, 1000), 0); },
     false, false, "is not the run's own (uid 1000"},
    {"a link in its place",
     [](const fs::path &a) {
         fs::rename(a, a.string() + ".real");
         fs::create_directory_symlink(a.string() + ".real", a);
     },
     false, false, "is not a directory reached without a link"},
    {"gone with its volume", [](const fs::path &a) { fs::remove_all(a); }, false, false,
     "which cannot be reached: none is in /tmpRoot/.vexa/patch for now"},
};

void PrintTo(const AsideFoundCase &c, std::ostream *os)
{
    *os << c.name;
}

using PostActionAsideFound = PostActionRows<std::tuple<AsideFoundCase, bool>>;

TEST_P(PostActionAsideFound, CopyAsideIsPutBackOnlyWhenItIsTheOneRecorded)
{
    const AsideFoundCase &c = std::get<0>(GetParam());
    const bool placementFails = std::get<1>(GetParam());
    SetModel(false, true);
    const auto earlier = Tree(Recover());
    const fs::path aside = root_ / (std::string(kAsidePrefix) + "test01");
    SetAsideByHand(*this, aside);
    c.change(aside);
    const auto standing = Tree(aside);
    const bool stood = fs::exists(fs::symlink_status(aside));
    if (placementFails) {
        archive_ = "not an xz archive";
        WriteAll(patch_ / "hda1.tgz", archive_);
    }

    const int rc = Run(1);
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
    if (!placementFails) {
        ASSERT_EQ(rc, UPDT_RESULT_OK);
        ExpectNewRecoverPatch();
        EXPECT_FALSE(AsideRecorded()) << "a recover patch is in place: nothing waits";
        EXPECT_EQ(fs::exists(fs::symlink_status(aside)), stood && !c.ours) << "the run's own copy goes, anything else is left";
        if (stood && !c.ours) {
            EXPECT_EQ(Tree(aside), standing);
        }
    } else if (c.putBack) {
        EXPECT_EQ(rc, UPDT_RESULT_PLACEMENT);
        EXPECT_EQ(Tree(Recover()), earlier) << "the earlier recover patch back whole";
        EXPECT_EQ(Names(sysRoot_ / ".vexa"), std::set<std::string>{"patch"});
        EXPECT_FALSE(AsideRecorded());
        EXPECT_FALSE(fs::exists(aside));
    } else {
        EXPECT_EQ(rc, UPDT_RESULT_PLACEMENT);
        EXPECT_EQ(Names(sysRoot_ / ".vexa"), std::set<std::string>{}) << "nothing but the earlier one may stand there";
        EXPECT_TRUE(AsideRecorded()) << "the record stays for a run that finds the copy whole";
        EXPECT_EQ(Tree(aside), standing) << "what stands there is left as it is";
    }
    if (fs::exists(aside.parent_path() / "second-name")) {
        fs::remove(aside.parent_path() / "second-name");
    }
    EXPECT_FALSE(Mounted("/tmpRoot"));
}

INSTANTIATE_TEST_SUITE_P(PostAction, PostActionAsideFound,
                         ::testing::Combine(::testing::ValuesIn(kAsideFoundCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<AsideFoundCase, bool>> &info) {
                             return TestName(std::string(std::get<0>(info.param).name) +
                                             (std::get<1>(info.param) ? ", the placement fails" : ", the run completes"));
                         });

// Cut off while the copy was being made, a run leaves the record naming it without its files: the
// earlier recover patch never left its place, and the next run removes what was made of the copy.
TEST_F(PostAction, CopyBegunBeforeACutGoesAndTheEarlierOneStays)
{
    SetModel(false, true);
    const auto before = Tree(sysRoot_ / ".vexa");
    const fs::path aside = root_ / (std::string(kAsidePrefix) + "test03");
    fs::create_directory(aside);
    fs::permissions(aside, fs::perms::owner_all);
    WriteAll(aside / "zImage.old", "earlier");
    UPDT_RECORD record;
    record.dir = aside.string();
    ASSERT_TRUE(UPDTRecordWrite("test", kAsideRecord, record));
    archive_ = "not an xz archive";
    WriteAll(patch_ / "hda1.tgz", archive_);

    EXPECT_EQ(Run(1), UPDT_RESULT_PLACEMENT);
    EXPECT_EQ(Tree(sysRoot_ / ".vexa"), before);
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_FALSE(AsideRecorded());
}

// A copy whose volume is missing at one run waits for a later one that finds it: that run puts the
// earlier recover patch back whatever becomes of its own.
TEST_F(PostAction, CopyAsideOnAVolumeThatComesBackIsPutBackThen)
{
    SetModel(false, true);
    const auto earlier = Tree(Recover());
    const fs::path aside = root_ / (std::string(kAsidePrefix) + "test02");
    SetAsideByHand(*this, aside);
    fs::rename(aside, root_ / "volume-away");
    archive_ = "not an xz archive";
    WriteAll(patch_ / "hda1.tgz", archive_);
    EXPECT_EQ(Run(1), UPDT_RESULT_PLACEMENT);
    EXPECT_FALSE(fs::exists(Recover()));
    EXPECT_TRUE(AsideRecorded());

    fs::rename(root_ / "volume-away", aside);
    EXPECT_EQ(Run(1), UPDT_RESULT_PLACEMENT);
    EXPECT_EQ(Tree(Recover()), earlier) << "the earlier recover patch back whole";
    EXPECT_FALSE(AsideRecorded());
    EXPECT_FALSE(fs::exists(aside));
}

}  // namespace
