// Upgrade runs of the real updater where the new recover patch and the earlier one cannot both
// stand on the system partition, a real ext4 image on a loop device, at the edges where room is
// judged: ext4's reserved clusters, which root cannot use either; a file system without extents,
// whose larger files take indirect blocks besides their data; one block either side of an edge; the
// disk filling while the new one is copied; each on dual-head and other systems. The upgrade volume
// is an ext4 image too, where the earlier recover patch may wait. After every run "updater -a"
// passes on the recover patch in place, which is the new one only when the run completed with it,
// and nothing is left aside.
//
// Then the runs after a power cut while the earlier recover patch waits aside: a run refused by
// its analysis, and runs from another volume while the one holding the copy is not there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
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

constexpr char kAfter[] = "/tmp/vxt-after";  // what the run left on the system partition
constexpr char kRecord[] = "/var/lib/updater/interrupted-recover-patch";
constexpr unsigned kBlock = 1024;            // of the small ext4 images

// Sizes of the recover patches' files: the earlier one's take no indirect block anywhere; the new
// one's kernel takes one where the file system has no extents.
const std::vector<std::pair<std::string, size_t>> kEarlierFiles = {
    {"zImage", 9000}, {"rd.bin", 7000}, {"updater", 5000}};
const std::vector<std::pair<std::string, size_t>> kNewFiles = {
    {"zImage", 20000}, {"rd.bin", 9000}, {"updater", 11000}};

// Shell functions of the runs' scripts.
//   disk_volume: the ext4 image /dev/vxtvol becomes /volume1, with what the tmpfs volume held.
//   leave N: fills /tmpRoot but for N blocks that root can still use: files of N blocks in all, of at
//     most 12 blocks each (no indirect block), are made first, the rest is filled, then they go (their
//     directory stays, so that its block stays taken).
//   look DIR: copies ".vexa" of the system partition to DIR, "updater -a"'s status to DIR.check.
constexpr char kFunctions[] =
    "disk_volume() { mkdir -p /mnt/vol && mount /dev/vxtvol /mnt/vol && cp -a /volume1/. /mnt/vol/ && "
    "umount /mnt/vol && mount /dev/vxtvol /volume1; }; "
    "leave() { n=$1; i=0; mkdir -p /tmpRoot/room; "
    "while [ $n -gt 0 ]; do c=$(( n > 12 ? 12 : n )); head -c $(( c * 1024 )) /dev/zero > /tmpRoot/room/$i; "
    "n=$(( n - c )); i=$(( i + 1 )); done; sync; "
    "dd if=/dev/zero of=/tmpRoot/filler bs=1024 2>/dev/null || :; sync; rm -f /tmpRoot/room/*; sync; }; "
    "look() { while umount /tmpRoot 2>/dev/null; do :; done; mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot && "
    "{ cp -a /tmpRoot/.vexa $1; \"$u\" -a /tmpRoot; echo $? > $1.check; umount /tmpRoot; }; }; ";

// A wrapper in place of "/bin/cp": armed by /tmp/vxt-fill (the blocks to leave), the first copy it
// makes after that finds the system partition filled by another writer but for those blocks.
constexpr char kFillingCp[] =
    "#!/bin/sh\n"
    "if [ -e /tmp/vxt-fill ] && mountpoint -q /tmpRoot; then\n"
    "  keep=$(cat /tmp/vxt-fill); rm -f /tmp/vxt-fill\n"
    "  dd if=/dev/zero of=/tmpRoot/vxt-writer bs=1024 2>/dev/null; sync\n"
    "  [ \"$keep\" -gt 0 ] && truncate -s -${keep}K /tmpRoot/vxt-writer; sync\n"
    "fi\n"
    "exec /bin/cp.real \"$@\"\n";

class RecoverPatchRoom : public ::testing::Test {
protected:
    void SetUp() override
    {
        VXT_REQUIRE_ROOT();
        char templ[] = "/tmp/vxt-room.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        work_ = templ;
    }

    void TearDown() override
    {
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(work_, ec);
        }
    }

    // A 6.1-7200 system whose system partition (an ext4 image with the given features) holds a
    // checkable earlier recover patch, and a 6.2-7300 patch in "/volume1/upd@te" that asks for no
    // flash update. "/volume1" is a tmpfs until a script makes the disk volume of it.
    void Prepare(vxt::Appliance &app, bool dualHead, const std::string &features)
    {
        recovertest::PrepareSystem(app, dualHead);
        app.AddVolume("/volume1", "64M");
        app.AddVolume("/volume2", "64M");
        app.InstallProgram("/bin/cp", "/bin/cp.real");
        app.WriteFile("/bin/cp", kFillingCp, 0755);

        const fs::path sys = work_ / "sys";
        const fs::path earlier = sys / ".vexa/patch";
        fs::create_directories(earlier);
        std::vector<vxt::CksumLine> lines;
        for (const auto &[name, size] : kEarlierFiles) {
            std::ofstream(earlier / name, std::ios::binary) << vxt::PatternBytes(size, 70 + size);
            lines.push_back(vxt::CksumLineMake(earlier, name));
        }
        vxt::CksumListWrite(earlier, lines, false);
        earlierKernel_ = vxt::PatternBytes(kEarlierFiles[0].second, 70 + kEarlierFiles[0].second);
        app.AddBlockDevice(vxt::Appliance::MakeExtImage("ext4", "32M", sys, features), "sda1");
        app.AddBlockDevice(vxt::Appliance::MakeExtImage("ext4", "64M"), "vxtvol");

        static const std::string archive = recovertest::Compressed(recovertest::RootContent(1), work_);
        ASSERT_FALSE(archive.empty());
        newKernel_ = AddPatch(app, "/volume1/upd@te", "7300", 20, archive);
    }

    // A patch of the new recover patch's files; returns its kernel.
    std::string AddPatch(vxt::Appliance &app, const std::string &at, const std::string &build, unsigned seed,
                         const std::string &archive)
    {
        const fs::path patch = work_ / ("patch" + std::to_string(seed));
        fs::create_directories(patch);
        for (const auto &[name, size] : kNewFiles) {
            std::ofstream(patch / name, std::ios::binary) << vxt::PatternBytes(size, seed + size);
        }
        recovertest::WritePatch(app, patch, at, build, seed, archive);
        // The updater's own guess of a copy's room: the files of the recover patch in whole blocks,
        // with one for the list and one for the directory.
        need_ = 2;
        for (const char *name : {"VERSION", "zImage", "rd.bin", "updater", "noflashupdate"}) {
            need_ += (fs::file_size(patch / name) + kBlock - 1) / kBlock;
        }
        return vxt::PatternBytes(kNewFiles[0].second, seed + kNewFiles[0].second);
    }

    // Which recover patch a look found: "earlier", "new", "second", "none" or what else.
    std::string Standing(const vxt::Appliance &app, const std::string &look = kAfter) const
    {
        if (!app.Exists(look + "/patch")) {
            return "none";
        }
        const std::string kernel = app.ReadFile(look + "/patch/zImage");
        return kernel == earlierKernel_ ? "earlier"
               : kernel == newKernel_   ? "new"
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

    // Copies of an earlier recover patch on the disk volume, as the run left it.
    static std::set<std::string> AsideCopies(const vxt::Appliance &app)
    {
        std::set<std::string> copies;
        for (const std::string &name : Names(app, "/volume1")) {
            if (name.starts_with(".recover-patch.")) {
                copies.insert(name);
            }
        }
        return copies;
    }

    fs::path work_;
    std::string earlierKernel_;
    std::string newKernel_;
    std::string secondKernel_;
    unsigned long need_ = 0;
};

enum class Room {
    kRoomy,  // nothing filled
    kFull,   // filled by root until nothing more fits
    kEdge,   // filled but for the need less the earlier recover patch's room, and `edge` blocks
};

enum class Writer {
    kNone,
    kAll,           // takes all the room there is during the first copy of the new recover patch
    kEarlierRoom,   // takes all but the earlier recover patch's room
};

struct RoomRow {
    const char *name;
    const char *features;  // of mke2fs, beside ext4's own
    Room room;
    int edge;
    Writer writer;
    bool completes;        // the run puts its new recover patch in place
    std::string logged;    // says which way the run took
};

const RoomRow kRoomRows[] = {
    {"default ext4, only its reserved clusters beyond the earlier one's room", "", Room::kFull, 0, Writer::kNone, false,
     "the earlier recover patch is back in /tmpRoot/.vexa/patch from /volume1/.recover-patch."},
    {"no extents, free exactly the need less the earlier one's room", "^extent,^64bit", Room::kEdge, 0, Writer::kNone,
     false, "the earlier recover patch is back in /tmpRoot/.vexa/patch from /volume1/.recover-patch."},
    {"no extents, one block below that edge", "^extent,^64bit", Room::kEdge, -1, Writer::kNone, false,
     "no room for the recover patch even without the earlier one ("},
    {"no extents, one block above that edge", "^extent,^64bit", Room::kEdge, 1, Writer::kNone, true,
     "the earlier recover patch waits in /volume1/.recover-patch."},
    {"default ext4, room for the new one in the earlier one's room", "", Room::kEdge, 6, Writer::kNone, true,
     "the earlier recover patch waits in /volume1/.recover-patch."},
    {"the disk filling during the copy beside the earlier one", "", Room::kRoomy, 0, Writer::kAll, false,
     "recover patch built beside the earlier one ("},
    {"the disk filling during the copy in the earlier one's room", "", Room::kEdge, 6, Writer::kEarlierRoom, false,
     "the earlier recover patch is back in /tmpRoot/.vexa/patch from /volume1/.recover-patch."},
};

void PrintTo(const RoomRow &row, std::ostream *os)
{
    *os << row.name;
}

class RecoverPatchRoomTable : public RecoverPatchRoom,
                              public ::testing::WithParamInterface<std::tuple<RoomRow, bool>> {};

TEST_P(RecoverPatchRoomTable, EarlierRecoverPatchIsInPlaceUnlessTheNewOneIs)
{
    const RoomRow &row = std::get<0>(GetParam());
    const bool dualHead = std::get<1>(GetParam());
    vxt::Appliance app;
    Prepare(app, dualHead, row.features);
    ASSERT_FALSE(HasFailure());

    // Filled as the row asks, on the partition as the run finds it; what was left goes to
    // /tmp/vxt-room as "blocks-meant f_bfree f_bavail".
    std::string script = std::string("u=$1; need=$2; room=$3; edge=$4; writer=$5; ") + kFunctions +
                         "set -e; disk_volume; mkdir -p /tmpRoot; mount /dev/sda1 /tmpRoot; "
                         "[ $(stat -f -c %S /tmpRoot) = 1024 ]; "
                         "earlier=$(( $(du -s -B1 /tmpRoot/.vexa/patch | cut -f1) / 1024 )); "
                         "left=$(( need - earlier + edge )); "
                         "case $room in full) left=0; leave 0;; edge) leave $left;; esac; "
                         "echo $left $(stat -f -c '%f %a' /tmpRoot) > /tmp/vxt-room; "
                         "case $writer in all) echo 0 > /tmp/vxt-fill;; earlier) echo $earlier > /tmp/vxt-fill;; esac; "
                         "umount /tmpRoot; set +e; "
                         "(exec -a /volume1/upd@te/updater \"$u\"); echo $? > /tmp/vxt-rc; rm -f /tmp/vxt-fill; "
                         "look " + std::string(kAfter);
    const char *room = row.room == Room::kFull ? "full" : row.room == Room::kEdge ? "edge" : "roomy";
    const char *writer = row.writer == Writer::kAll ? "all" : row.writer == Writer::kEarlierRoom ? "earlier" : "none";
    const vxt::RunResult r = app.Run({"/bin/bash", "-c", script, "run", VXT_UPDATER_BINARY, std::to_string(need_),
                                      room, std::to_string(row.edge), writer});
    ASSERT_EQ(r.status, 0) << r.err;

    // The partition was as the row says.
    std::istringstream left(app.ReadFile("/tmp/vxt-room"));
    long meant = 0, bfree = 0, bavail = 0;
    left >> meant >> bfree >> bavail;
    if (row.room != Room::kRoomy) {
        EXPECT_EQ(bavail, 0) << "nothing left for ordinary use";
        if (std::string(row.features).empty()) {
            EXPECT_GT(bfree, meant) << "ext4 keeps clusters beyond what root may use";
        } else {
            EXPECT_EQ(bfree, meant) << "without extents no cluster is kept back";
        }
    }

    const bool completed = row.completes;
    EXPECT_EQ(app.ReadFile("/tmp/vxt-rc"), completed || !dualHead ? "0\n" : "61\n");
    EXPECT_TRUE(vxt::AnyLineHas(r.syslog, row.logged)) << row.logged;
    EXPECT_EQ(Standing(app), completed ? "new" : "earlier");
    EXPECT_EQ(app.ReadFile(std::string(kAfter) + ".check"), "0\n") << "updater -a passes on what is in place";
    EXPECT_EQ(Names(app, kAfter), std::set<std::string>{"patch"}) << "nothing beside it";
    EXPECT_EQ(AsideCopies(app), std::set<std::string>{}) << "nothing left aside";
    EXPECT_FALSE(app.Exists(kRecord)) << "nothing waits";
    EXPECT_EQ(app.Exists("/volume1/VexaUpgrade.tar"), completed || !dualHead) << "placed unless the run failed";
}

INSTANTIATE_TEST_SUITE_P(RecoverPatch, RecoverPatchRoomTable,
                         ::testing::Combine(::testing::ValuesIn(kRoomRows), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<RoomRow, bool>> &info) {
                             std::string name;
                             for (const char ch : std::string(std::get<0>(info.param).name)) {
                                 name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                             }
                             return name + (std::get<1>(info.param) ? "_dual_head" : "_single");
                         });

// Another writer takes all the room, the earlier recover patch's included, while the new one is
// copied into it: the earlier one cannot come back either, and waits on the volume with its record
// (no recover patch of the system partition's is lost, none stands there for now). Once the room is
// free again, the next run puts it back first, also one that then refuses its patch.
TEST_F(RecoverPatchRoom, EarlierRecoverPatchWithoutRoomToComeBackWaitsForTheNextRun)
{
    vxt::Appliance app;
    Prepare(app, true, "");
    ASSERT_FALSE(HasFailure());
    static const std::string archive = recovertest::Compressed(recovertest::RootContent(3), work_);
    AddPatch(app, "/volume1/older", "7200", 40, archive);
    std::string script = std::string("u=$1; need=$2; ") + kFunctions +
                         "set -e; disk_volume; mkdir -p /tmpRoot; mount /dev/sda1 /tmpRoot; "
                         "earlier=$(( $(du -s -B1 /tmpRoot/.vexa/patch | cut -f1) / 1024 )); "
                         "leave $(( need - earlier + 6 )); echo 0 > /tmp/vxt-fill; umount /tmpRoot; set +e; "
                         "(exec -a /volume1/upd@te/updater \"$u\"); echo $? > /tmp/vxt-rc1; rm -f /tmp/vxt-fill; "
                         "look /tmp/vxt-after1; if [ -e " + std::string(kRecord) + " ]; then echo yes > /tmp/vxt-waits1; fi; "
                         "mount /dev/sda1 /tmpRoot && rm /tmpRoot/vxt-writer && umount /tmpRoot; "
                         "(exec -a /volume1/older/updater \"$u\"); echo $? > /tmp/vxt-rc2; look /tmp/vxt-after2";
    const vxt::RunResult r =
        app.Run({"/bin/bash", "-c", script, "run", VXT_UPDATER_BINARY, std::to_string(need_)});
    ASSERT_EQ(r.status, 0) << r.err;

    EXPECT_EQ(app.ReadFile("/tmp/vxt-rc1"), "61\n");
    EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "the earlier recover patch waits in /volume1/.recover-patch."));
    EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "it could not be put back in /tmpRoot/.vexa/patch"));
    EXPECT_TRUE(std::any_of(r.syslog.begin(), r.syslog.end(), [](const std::string &line) {
        return line.find("/tmpRoot/.vexa/patch.back") != std::string::npos && line.find("errno=28") != std::string::npos;
    })) << "no room to copy it back";
    EXPECT_EQ(Standing(app, "/tmp/vxt-after1"), "none");
    EXPECT_EQ(app.ReadFile("/tmp/vxt-waits1"), "yes\n");

    EXPECT_EQ(app.ReadFile("/tmp/vxt-rc2"), "10\n") << "the patch is no newer than the system";
    EXPECT_EQ(Standing(app, "/tmp/vxt-after2"), "earlier");
    EXPECT_EQ(app.ReadFile("/tmp/vxt-after2.check"), "0\n");
    EXPECT_EQ(Names(app, "/tmp/vxt-after2"), std::set<std::string>{"patch"});
    EXPECT_EQ(AsideCopies(app), std::set<std::string>{});
    EXPECT_FALSE(app.Exists(kRecord));
}

// A power cut right after the earlier recover patch left its place for its copy aside: the system
// partition holds none until a later run puts it back from the disk volume. The first run has
// room for its new recover patch only in the earlier one's room; `next` is the script of the runs
// after the cut, each ending with a look.
class RecoverPatchAsideCut : public RecoverPatchRoom {
protected:
    void PrepareCut(vxt::Appliance &app)
    {
        Prepare(app, true, "");
        static const std::string second = recovertest::Compressed(recovertest::RootContent(2), work_);
        ASSERT_FALSE(second.empty());
        secondKernel_ = AddPatch(app, "/volume2/upd@te", "7301", 30, second);
        AddPatch(app, "/volume2/failing", "7301", 30, "not an xz archive");
        AddPatch(app, "/volume1/older", "7200", 40, second);
        need_ = std::max(need_, 43ul);
    }

    vxt::RunResult Sequence(vxt::Appliance &app, int cut, const std::string &next)
    {
        const std::string script =
            std::string("u=$1; need=$2; cut=$3; ") + kFunctions +
            "set -e; disk_volume; mkdir -p /tmpRoot; mount /dev/sda1 /tmpRoot; "
            "earlier=$(( $(du -s -B1 /tmpRoot/.vexa/patch | cut -f1) / 1024 )); leave $(( need - earlier + 6 )); "
            "umount /tmpRoot; set +e; "
            "(export " + recovertest::Preload() + " VXT_CUT_AFTER=$cut VXT_CUT_STEPS=/tmp/vxt-steps "
            "ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"; "
            "exec -a /volume1/upd@te/updater \"$u\"); echo $? > /tmp/vxt-rc1; look /tmp/vxt-after1; "
            "if [ -e " + std::string(kRecord) + " ]; then echo yes > /tmp/vxt-waits1; fi; " + next;
        return app.Run({"/bin/bash", "-c", script, "run", VXT_UPDATER_BINARY, std::to_string(need_),
                        std::to_string(cut)});
    }

    // A step at which the earlier recover patch has left its place and is no longer whole anywhere
    // on the system partition (the new one's directory is made), from a run not cut.
    int StepAside()
    {
        vxt::Appliance app;
        PrepareCut(app);
        const vxt::RunResult r = Sequence(app, 0, "");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(app.ReadFile("/tmp/vxt-rc1"), "0\n");
        std::istringstream in(app.ReadFile("/tmp/vxt-steps"));
        bool aside = false;
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            int n = 0;
            std::string call, path;
            words >> n >> call >> path;
            aside = aside || (call == "rename" && path == "/tmpRoot/.vexa/patch.old");
            if (aside && call == "mkdir" && path == "/tmpRoot/.vexa/patch.new") {
                return n;
            }
        }
        ADD_FAILURE() << "no step moves the earlier recover patch aside:\n" << app.ReadFile("/tmp/vxt-steps");
        return 0;
    }

    // Right after the cut: none in place, the copy aside and its record.
    void ExpectWaiting(const vxt::Appliance &app)
    {
        EXPECT_EQ(app.ReadFile("/tmp/vxt-rc1"), "137\n") << "the first run is cut";
        EXPECT_EQ(Standing(app, "/tmp/vxt-after1"), "none");
        EXPECT_EQ(app.ReadFile("/tmp/vxt-waits1"), "yes\n") << "the record names the copy aside";
    }
};

TEST_F(RecoverPatchAsideCut, RunRefusedByItsAnalysisPutsTheEarlierOneBackFirst)
{
    const int cut = StepAside();
    ASSERT_GT(cut, 0);
    vxt::Appliance app;
    PrepareCut(app);
    const vxt::RunResult r =
        Sequence(app, cut, "(exec -a /volume1/older/updater \"$u\"); echo $? > /tmp/vxt-rc2; look /tmp/vxt-after2");
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectWaiting(app);
    EXPECT_EQ(app.ReadFile("/tmp/vxt-rc2"), "10\n") << "the patch is no newer than the system";
    EXPECT_EQ(Standing(app, "/tmp/vxt-after2"), "earlier");
    EXPECT_EQ(app.ReadFile("/tmp/vxt-after2.check"), "0\n");
    EXPECT_EQ(Names(app, "/tmp/vxt-after2"), std::set<std::string>{"patch"});
    EXPECT_EQ(AsideCopies(app), std::set<std::string>{});
    EXPECT_FALSE(app.Exists(kRecord));
}

// The disk volume is not there at the next run, which comes from another volume: that run cannot
// put the earlier recover patch back. Failing its placement it leaves none, and the record waits
// for a run that finds the volume again; completing it puts its own in place, and the copy is left
// on the volume it cannot reach.
TEST_F(RecoverPatchAsideCut, RunWithoutTheVolumeOfTheCopyLeavesItForALaterRun)
{
    const int cut = StepAside();
    ASSERT_GT(cut, 0);
    for (const bool completes : {false, true}) {
        SCOPED_TRACE(completes ? "the next run completes" : "the next run fails its placement");
        vxt::Appliance app;
        PrepareCut(app);
        const std::string next =
            std::string("umount /volume1; (exec -a /volume2/") + (completes ? "upd@te" : "failing") +
            "/updater \"$u\" -v /volume2); echo $? > /tmp/vxt-rc2; look /tmp/vxt-after2; "
            "if [ -e " + kRecord + " ]; then echo yes > /tmp/vxt-waits2; fi; "
            "mount /dev/vxtvol /volume1; ls -a /volume1 > /tmp/vxt-volume2; "
            "(exec -a /volume1/older/updater \"$u\"); echo $? > /tmp/vxt-rc3; look /tmp/vxt-after3";
        const vxt::RunResult r = Sequence(app, cut, next);
        ASSERT_EQ(r.status, 0) << r.err;
        ExpectWaiting(app);
        if (completes) {
            EXPECT_EQ(app.ReadFile("/tmp/vxt-rc2"), "0\n");
            EXPECT_EQ(Standing(app, "/tmp/vxt-after2"), "second");
            EXPECT_EQ(app.ReadFile("/tmp/vxt-after2.check"), "0\n");
            EXPECT_FALSE(app.Exists("/tmp/vxt-waits2")) << "a recover patch is in place: nothing waits";
            EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "is not there to remove"));
            EXPECT_NE(app.ReadFile("/tmp/vxt-volume2").find(".recover-patch."), std::string::npos)
                << "the copy stays on the volume the run could not reach";
            EXPECT_EQ(Standing(app, "/tmp/vxt-after3"), "second") << "a later run keeps it";
        } else {
            EXPECT_EQ(app.ReadFile("/tmp/vxt-rc2"), "26\n");
            EXPECT_EQ(Standing(app, "/tmp/vxt-after2"), "none") << "no recover patch of a system not installed";
            EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "which cannot be reached: none is in /tmpRoot/.vexa/patch for now"));
            EXPECT_EQ(app.ReadFile("/tmp/vxt-waits2"), "yes\n") << "the record waits for the volume";
            EXPECT_EQ(Standing(app, "/tmp/vxt-after3"), "earlier") << "the run that finds the volume puts it back";
            EXPECT_EQ(app.ReadFile("/tmp/vxt-after3.check"), "0\n");
            EXPECT_EQ(AsideCopies(app), std::set<std::string>{});
        }
        EXPECT_EQ(app.ReadFile("/tmp/vxt-rc3"), "10\n");
        EXPECT_FALSE(app.Exists(kRecord));
    }
}

}  // namespace
