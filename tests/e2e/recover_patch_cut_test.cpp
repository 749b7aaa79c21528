// A power cut at each step of the post-action of a real run, and the run after it. The first run
// (a patch that asks for no flash update) is killed after its Nth step (testing/preload/
// step_cut.c), from the first change under "/.vexa" of the system partition to its last step;
// then a second run with another patch either fails its placement (26) or completes. After the cut
// and after the second run, "updater -a" must pass on the recover patch in place, and that must be
// the earlier recover patch unless a placement finished: the first run's new one once it put it
// in place, the second run's once the second run completed.
//
// The same on a system partition where the new recover patch has room only in the earlier one's:
// the earlier one waits on the upgrade volume (an ext4 image) from its record's first write on.
// While it is away a cut leaves none in place, and the next run, whichever its result, puts it
// back first; nothing is left aside after it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "recover_patch_fixture.h"
#include "vxtesting/appliance.h"
#include "vxtesting/cksum_list.h"
#include "vxtesting/sfdisk_standin.h"
#include "vxtesting/test_data.h"

namespace fs = std::filesystem;

namespace {

constexpr char kFirst[] = "/volume1/upd@te";
constexpr char kSecond[] = "/volume1/second";
constexpr char kSteps[] = "/tmp/vxt-steps";
constexpr char kRecord[] = "/var/lib/updater/interrupted-recover-patch";
// Blocks of the system partition left to root beside the earlier recover patch where room is
// short: fewer than any recover patch here takes, enough for one in the earlier one's room.
constexpr int kRoomBlocks = 8;
// Sequences a test tries: every kSlices-th cut point from its own.
constexpr int kSlices = 4;

// The files of a recover patch (a patch's own system files) with their list, made on the host.
void MakeSystemFiles(const fs::path &dir, unsigned seed, const std::string &kernel)
{
    fs::create_directories(dir);
    std::ofstream(dir / "zImage", std::ios::binary) << kernel;
    std::ofstream(dir / "rd.bin", std::ios::binary) << vxt::PatternBytes(7000, seed + 1);
    std::ofstream(dir / "updater", std::ios::binary) << vxt::PatternBytes(9000, seed + 2);
}

class RecoverPatchCut : public ::testing::TestWithParam<std::tuple<bool, int>> {
protected:
    void SetUp() override
    {
        VXT_REQUIRE_ROOT();
        char templ[] = "/tmp/vxt-cut.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        work_ = templ;
        earlierKernel_ = "earlier kernel " + vxt::PatternBytes(3000, 90);
        firstKernel_ = "first patch's kernel " + vxt::PatternBytes(6000, 91);
        secondKernel_ = "second patch's kernel " + vxt::PatternBytes(5000, 92);
    }

    void TearDown() override
    {
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(work_, ec);
        }
    }

    // A dual-head 6.1-7200 system whose system partition holds a checkable recover patch, the first
    // patch (6.2-7300) in "upd@te" and the second (6.2-7301) beside it; the second one's archive
    // fails to decompress when secondFails.
    void Prepare(vxt::Appliance &app, bool secondFails, bool room = false)
    {
        if (room) {
            app.AddBlockDevice(vxt::Appliance::MakeExtImage("ext4", "64M"), "vxtvol");
        }
        recovertest::PrepareSystem(app, true);
        app.AddVolume("/volume1", "64M");

        const fs::path sys = work_ / "sys";
        MakeSystemFiles(sys / ".vexa/patch", 10, earlierKernel_);
        std::vector<vxt::CksumLine> lines;
        for (const char *name : {"zImage", "rd.bin", "updater"}) {
            lines.push_back(vxt::CksumLineMake(sys / ".vexa/patch", name));
        }
        vxt::CksumListWrite(sys / ".vexa/patch", lines, false);
        app.AddBlockDevice(vxt::Appliance::MakeExtImage("ext4", "32M", sys), "sda1");

        static const std::string firstArchive = recovertest::Compressed(recovertest::RootContent(1), work_);
        static const std::string secondArchive = recovertest::Compressed(recovertest::RootContent(2), work_);
        ASSERT_FALSE(firstArchive.empty());
        ASSERT_FALSE(secondArchive.empty());
        AddPatch(app, kFirst, "7300", 20, firstKernel_, firstArchive);
        AddPatch(app, kSecond, "7301", 30, secondKernel_, secondFails ? "not an xz archive" : secondArchive);
    }

    void AddPatch(vxt::Appliance &app, const std::string &at, const std::string &build, unsigned seed,
                  const std::string &kernel, const std::string &archive)
    {
        const fs::path patch = work_ / fs::path(at).filename();
        MakeSystemFiles(patch, seed, kernel);
        recovertest::WritePatch(app, patch, at, build, seed, archive);
    }

    // The first run, cut after its step `cut` (0: not cut; its steps are listed either way), the
    // reboot that follows (nothing stays mounted), a look at the recover patch, the second run and a
    // second look. Each look copies ".vexa" to DIR and "updater -a"'s status to DIR.check.
    // With room, "/volume1" is made the disk volume first and the system partition is filled but
    // for kRoomBlocks that root can use: room for each new recover patch only with the earlier
    // one's.
    static vxt::RunResult Sequence(vxt::Appliance &app, int cut, bool secondRuns, bool room = false)
    {
        std::string script =
            "u=$1; cut=$2; "
            "look() { mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot && "
            "{ cp -a /tmpRoot/.vexa $1; \"$u\" -a /tmpRoot; echo $? > $1.check; umount /tmpRoot; }; }; ";
        if (room) {
            script +=
                "set -e; mkdir -p /mnt/vol; mount /dev/vxtvol /mnt/vol; cp -a /volume1/. /mnt/vol/; umount /mnt/vol; "
                "mount /dev/vxtvol /volume1; mkdir -p /tmpRoot /tmpRoot2; mount /dev/sda1 /tmpRoot2; "
                "mkdir /tmpRoot2/room; head -c " + std::to_string(kRoomBlocks * 1024) + " /dev/zero > /tmpRoot2/room/r; "
                "sync; dd if=/dev/zero of=/tmpRoot2/filler bs=1024 2>/dev/null || :; sync; rm /tmpRoot2/room/r; sync; "
                "umount /tmpRoot2; set +e; ";
        }
        script +=
            "(export " + recovertest::Preload() + " VXT_CUT_AFTER=$cut VXT_CUT_STEPS=" + std::string(kSteps) +
            " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"; "
            "exec -a /volume1/upd@te/updater \"$u\"); echo $? > /tmp/vxt-rc1; "
            "while umount /tmpRoot 2>/dev/null; do :; done; "
            "look /tmp/vxt-after1; "
            "if [ -e " + std::string(kRecord) + " ]; then echo yes > /tmp/vxt-waits1; fi; ";
        if (secondRuns) {
            script += "(exec -a /volume1/second/updater \"$u\" -x); echo $? > /tmp/vxt-rc2; look /tmp/vxt-after2; "
                      "if [ -e " + std::string(kRecord) + " ]; then echo yes > /tmp/vxt-waits2; fi; "
                      "ls -a /volume1 > /tmp/vxt-volume2; ";
        }
        return app.Run({"/bin/bash", "-c", script, "run", VXT_UPDATER_BINARY, std::to_string(cut)});
    }

    // Which recover patch stands in what a look copied: "earlier", "first", "second", "none" or what
    // else.
    std::string Standing(const vxt::Appliance &app, const std::string &look) const
    {
        if (!app.Exists(look + "/patch")) {
            return "none";
        }
        const std::string kernel = app.ReadFile(look + "/patch/zImage");
        return kernel == earlierKernel_ ? "earlier"
               : kernel == firstKernel_ ? "first"
               : kernel == secondKernel_ ? "second"
                                         : "unknown (" + std::to_string(kernel.size()) + " bytes)";
    }

    static std::set<std::string> Names(const vxt::Appliance &app, const std::string &dir)
    {
        std::set<std::string> names;
        const fs::path at = app.UpperPath(dir);
        if (fs::exists(at)) {
            for (const auto &entry : fs::directory_iterator(at)) {
                names.insert(entry.path().filename().string());
            }
        }
        return names;
    }

    fs::path work_;
    std::string earlierKernel_;
    std::string firstKernel_;
    std::string secondKernel_;
};

struct Steps {
    int first = 0;     // the first step that changes "/.vexa", the record or a copy aside
    int away = 0;      // the step that takes the earlier recover patch from its place, if any
    int placed = 0;    // the placement's last step: the archive's checksum list takes its name
    int exchange = 0;  // the step that puts the new recover patch in place
    int last = 0;
};

Steps ReadSteps(const std::string &text)
{
    Steps steps;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        int n = 0;
        std::string call, path;
        words >> n >> call >> path;
        if (steps.first == 0 && (line.find("/.vexa") != std::string::npos ||
                                 line.find("/var/lib/updater") != std::string::npos ||
                                 line.find("/.recover-patch.") != std::string::npos)) {
            steps.first = n;
        }
        if (call == "rename" && path.ends_with("/.vexa/patch.old") && steps.placed == 0) {
            steps.away = n;
        }
        if (call.starts_with("rename") && path.ends_with("checksum.vexa") && path.find("/.vexa") == std::string::npos &&
            path.find("/.recover-patch.") == std::string::npos) {
            steps.placed = n;
        }
        if ((call == "exchange" || call == "rename") && path.ends_with("/.vexa/patch") && steps.placed != 0 &&
            steps.exchange == 0) {
            steps.exchange = n;
        }
        steps.last = n;
    }
    return steps;
}

TEST_P(RecoverPatchCut, RecoverPatchInPlaceIsTheEarlierOneUntilAPlacementFinished)
{
    const bool secondFails = std::get<0>(GetParam());
    const int slice = std::get<1>(GetParam());

    // The steps of an uncut run: where the post-action begins and where it puts its recover patch.
    Steps steps;
    {
        vxt::Appliance app;
        Prepare(app, secondFails);
        const vxt::RunResult r = Sequence(app, 0, false);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(app.ReadFile("/tmp/vxt-rc1"), "0\n");
        EXPECT_EQ(Standing(app, "/tmp/vxt-after1"), "first");
        EXPECT_EQ(app.ReadFile("/tmp/vxt-after1.check"), "0\n");
        steps = ReadSteps(app.ReadFile(kSteps));
        ASSERT_GT(steps.first, 0) << app.ReadFile(kSteps);
        ASSERT_GT(steps.placed, steps.first) << app.ReadFile(kSteps);
        // The new recover patch takes its place in the step right after the placement's last: a cut
        // exactly between the two leaves the earlier one, which the next run keeps when it fails
        // (and removes the archive) and replaces when it completes.
        EXPECT_EQ(steps.exchange, steps.placed + 1) << app.ReadFile(kSteps);
    }

    const bool calibrated = !HasFailure();
    int tried = 0;
    for (int cut = steps.first; cut < steps.last; ++cut) {
        if ((cut - steps.first) % kSlices != slice) {
            continue;
        }
        ++tried;
        SCOPED_TRACE("cut after step " + std::to_string(cut) + " of " + std::to_string(steps.last) +
                     " (the placement ends at step " + std::to_string(steps.placed) + ")");
        vxt::Appliance app;
        Prepare(app, secondFails);
        const vxt::RunResult r = Sequence(app, cut, true);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(app.ReadFile("/tmp/vxt-rc1"), "137\n") << "the first run is cut";

        const std::string placed = cut > steps.placed ? "first" : "earlier";
        EXPECT_EQ(Standing(app, "/tmp/vxt-after1"), placed) << "after the cut";
        EXPECT_EQ(app.ReadFile("/tmp/vxt-after1.check"), "0\n") << "updater -a after the cut";

        EXPECT_EQ(app.ReadFile("/tmp/vxt-rc2"), secondFails ? "26\n" : "0\n");
        EXPECT_EQ(Standing(app, "/tmp/vxt-after2"), secondFails ? placed : "second") << "after the second run";
        EXPECT_EQ(app.ReadFile("/tmp/vxt-after2.check"), "0\n") << "updater -a after the second run";
        EXPECT_EQ(Names(app, "/tmp/vxt-after2"), std::set<std::string>{"patch"}) << "nothing left beside it";
        if (calibrated && HasFailure()) {
            break;  // the appliance of the first failing point is kept for a look
        }
    }
    EXPECT_GT(tried, 0);
}

INSTANTIATE_TEST_SUITE_P(PostAction, RecoverPatchCut,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(0, kSlices)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, int>> &info) {
                             return std::string(std::get<0>(info.param) ? "SecondRunFails" : "SecondRunCompletes") +
                                    "_slice" + std::to_string(std::get<1>(info.param));
                         });

using RecoverPatchRoomCut = RecoverPatchCut;

TEST_P(RecoverPatchRoomCut, EarlierRecoverPatchWaitingAsideIsBackUnlessAPlacementFinished)
{
    const bool secondFails = std::get<0>(GetParam());
    const int slice = std::get<1>(GetParam());

    Steps steps;
    {
        vxt::Appliance app;
        Prepare(app, secondFails, true);
        const vxt::RunResult r = Sequence(app, 0, false, true);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(app.ReadFile("/tmp/vxt-rc1"), "0\n");
        EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "the earlier recover patch waits in /volume1/.recover-patch."));
        EXPECT_EQ(Standing(app, "/tmp/vxt-after1"), "first");
        EXPECT_EQ(app.ReadFile("/tmp/vxt-after1.check"), "0\n");
        steps = ReadSteps(app.ReadFile(kSteps));
        ASSERT_GT(steps.first, 0) << app.ReadFile(kSteps);
        ASSERT_GT(steps.away, steps.first) << "the earlier one makes room\n" << app.ReadFile(kSteps);
        ASSERT_GT(steps.placed, steps.away) << app.ReadFile(kSteps);
        EXPECT_EQ(steps.exchange, steps.placed + 1) << app.ReadFile(kSteps);
    }

    const bool calibrated = !HasFailure();
    int tried = 0;
    for (int cut = steps.first; cut < steps.last; ++cut) {
        if ((cut - steps.first) % kSlices != slice) {
            continue;
        }
        ++tried;
        SCOPED_TRACE("cut after step " + std::to_string(cut) + " of " + std::to_string(steps.last) +
                     " (the earlier recover patch leaves at step " + std::to_string(steps.away) +
                     ", the placement ends at step " + std::to_string(steps.placed) + ")");
        vxt::Appliance app;
        Prepare(app, secondFails, true);
        const vxt::RunResult r = Sequence(app, cut, true, true);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(app.ReadFile("/tmp/vxt-rc1"), "137\n") << "the first run is cut";

        const std::string placed = cut > steps.placed ? "first" : "earlier";
        const std::string standing = cut > steps.placed ? "first" : cut >= steps.away ? "none" : "earlier";
        EXPECT_EQ(Standing(app, "/tmp/vxt-after1"), standing) << "after the cut";
        if (standing == "none") {
            EXPECT_EQ(app.ReadFile("/tmp/vxt-waits1"), "yes\n") << "the record names where the earlier one waits";
        } else {
            EXPECT_EQ(app.ReadFile("/tmp/vxt-after1.check"), "0\n") << "updater -a after the cut";
        }

        EXPECT_EQ(app.ReadFile("/tmp/vxt-rc2"), secondFails ? "26\n" : "0\n");
        EXPECT_EQ(Standing(app, "/tmp/vxt-after2"), secondFails ? placed : "second") << "after the second run";
        EXPECT_EQ(app.ReadFile("/tmp/vxt-after2.check"), "0\n") << "updater -a after the second run";
        EXPECT_EQ(Names(app, "/tmp/vxt-after2"), std::set<std::string>{"patch"}) << "nothing left beside it";
        EXPECT_FALSE(app.Exists("/tmp/vxt-waits2")) << "nothing waits after the second run";
        EXPECT_EQ(app.ReadFile("/tmp/vxt-volume2").find(".recover-patch."), std::string::npos)
            << "nothing left aside:\n" << app.ReadFile("/tmp/vxt-volume2");
        if (calibrated && HasFailure()) {
            break;  // the appliance of the first failing point is kept for a look
        }
    }
    EXPECT_GT(tried, 0);
}

INSTANTIATE_TEST_SUITE_P(PostAction, RecoverPatchRoomCut,
                         ::testing::Combine(::testing::Bool(), ::testing::Range(0, kSlices)),
                         [](const ::testing::TestParamInfo<std::tuple<bool, int>> &info) {
                             return std::string(std::get<0>(info.param) ? "SecondRunFails" : "SecondRunCompletes") +
                                    "_slice" + std::to_string(std::get<1>(info.param));
                         });

}  // namespace
