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
    {"room for one, the placement fails", true, false, true, "none is left in /tmpRoot/.vexa/patch"},
    {"room for one in the blocks kept for root", true, true, false,
     "no room for the recover patch beside the earlier one ("},
};

void PrintTo(const RoomCase &c, std::ostream *os)
{
    *os << c.name;
}

using PostActionRoom = PostActionRows<RoomCase>;

TEST_P(PostActionRoom, RecoverPatchIsBuiltBesideOnlyWhereTwoFit)
{
    const RoomCase &c = GetParam();
    SetModel(false, true);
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
    // An earlier recover patch as large as the new one; at the reserved-block edge a smaller one,
    // as an earlier release brought, which alone does not make room for the new one.
    std::uintmax_t copy = 4096;  // the new one's list
    fs::create_directories(sysRoot_ / ".vexa/patch");
    for (const char *name : {"VERSION", "zImage", "rd.bin", "updater"}) {
        const std::uintmax_t size = fs::file_size(patch_ / name);
        WriteAll(sysRoot_ / ".vexa/patch" / name, vxt::PatternBytes(c.reservedEdge ? size / 2 : size, 99));
        copy += (size + 4095) / 4096 * 4096;
    }
    WriteAll(sysRoot_ / ".vexa/patch/checksum.vexa", "earlier list\n");
    if (c.oneCopyOnly) {
        // Half a copy left free (three quarters, to root alone, at the reserved-block edge). ext4 counts in its free
        // blocks a few that it keeps for its own metadata (2% of them here): those are never room.
        sync();
        struct statfs st {};
        ASSERT_EQ(statfs(sysRoot_.c_str(), &st), 0);
        const std::uintmax_t kept = c.reservedEdge ? (8u << 20) / 4096 / 50 * 4096 : 0;
        const std::uintmax_t target = kept + (c.reservedEdge ? copy * 3 / 4 : copy / 2);
        const std::uintmax_t freeBytes = static_cast<std::uintmax_t>(st.f_bfree) * st.f_bsize;
        ASSERT_GT(freeBytes, target + copy);
        const int fd = open((sysRoot_ / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        // The filler's own extent blocks come out of the free count too: what its margin left over
        // goes a block at a time.
        ASSERT_EQ(fallocate(fd, 0, 0, static_cast<off_t>(freeBytes - target - 65536)), 0) << strerror(errno);
        close(fd);
        for (int i = 0; statfs(sysRoot_.c_str(), &st) == 0 && st.f_bfree * st.f_bsize > target && i < 256; ++i) {
            const int more = open((sysRoot_ / ("filler." + std::to_string(i))).c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(more, 0);
            const int rc = fallocate(more, 0, 0, 4096);
            close(more);
            if (rc != 0) {
                break;
            }
        }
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

    const int rc = Run(1);
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
    if (c.placementFails) {
        EXPECT_EQ(rc, UPDT_RESULT_PLACEMENT);
        EXPECT_EQ(Names(sysRoot_ / ".vexa"), std::set<std::string>{}) << "no recover patch of a system not installed";
    } else {
        ASSERT_EQ(rc, UPDT_RESULT_OK);
        ExpectNewRecoverPatch();
    }
    EXPECT_FALSE(Mounted("/tmpRoot"));
}

INSTANTIATE_TEST_SUITE_P(PostAction, PostActionRoom, ::testing::ValuesIn(kRoomCases), RowName());

}  // namespace
