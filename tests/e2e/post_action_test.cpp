// Upgrade runs of the real updater that reach the post-action: the recover patch on the system
// partition "/dev/sda1" (checked afterwards with "updater -a"), the root archive and its
// checksum line on the upgrade volume, the packages, and a failed recover patch on dual-head and
// other systems. The patches ask for no flash update, so the post-action follows the analysis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "vxtesting/appliance.h"
#include "vxtesting/cksum_list.h"
#include "vxtesting/sfdisk_standin.h"
#include "vxtesting/test_data.h"

namespace fs = std::filesystem;

namespace {

constexpr char kPatchDir[] = "/volume1/upd@te";
constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kAfter[] = "/tmp/vxt-after";  // what the run left on the system partition

std::string RootContent()
{
    std::string s;
    for (unsigned i = 0; s.size() < 300000; ++i) {
        s += "usr/lib/file" + std::to_string(i) + "\n";
        if (i % 40 == 0) {
            s += vxt::PatternBytes(500, i);
        }
    }
    return s;
}

class PostActionRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        VXT_REQUIRE_ROOT();
        char templ[] = "/tmp/vxt-postaction.XXXXXX";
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

    // An installed 6.1-7200 system on a model without RAID or eMMC boot, its system partition
    // "/dev/sda1" holding an earlier recover patch, and a 6.2-7300 patch in "upd@te" that asks
    // for no flash update.
    void Prepare(vxt::Appliance &app, const std::vector<std::string> &extraPatchFiles = {})
    {
        app.SetVersionFile("/etc.defaults/VERSION", {{"majorversion", "6"},
                                                     {"minorversion", "1"},
                                                     {"buildphase", "0"},
                                                     {"productversion", "6.1"},
                                                     {"buildnumber", "7200"}});
        app.SetCapability("unique", "vexa_armada_x18");
        app.SetCapability("support_emmc_boot", "no");
        app.SetCapability("supportraid", "no");
        app.AddVolume("/volume1", "64M");
        app.InstallProgram(VXT_CKSUM_STANDIN, "/usr/bin/cksum");
        app.InstallProgram(VXT_SFDISK_STANDIN, "/sbin/sfdisk");
        app.MakeDir(vxt::kSfdiskStandinDir);
        app.WriteFile(std::string(vxt::kSfdiskStandinDir) + "/sda-1",
                      vxt::SfdiskRow("/dev/sda1", 2048, 4980480, "fd", "Linux raid autodetect"));
        app.WriteFile(std::string(vxt::kSfdiskStandinDir) + "/sda-3",
                      vxt::SfdiskRow("/dev/sda3", 9176832, 1000000, "fd", "Linux raid autodetect"));

        const fs::path sys = work_ / "sys";
        fs::create_directories(sys / ".vexa/patch");
        std::ofstream(sys / ".vexa/patch/zImage.old") << "earlier kernel";
        app.AddBlockDevice(vxt::Appliance::MakeExtImage("ext4", "32M", sys), "sda1");

        // The patch, built on the host and copied into the appliance.
        const fs::path patch = work_ / "patch";
        fs::create_directories(patch / "packages");
        std::ofstream(patch / "VERSION")
            << "unique=\"vexa_armada_x18\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
               "productversion=\"6.2\"\nbuildnumber=\"7300\"\nextractsize=\"400\"\npackageextractsize=\"10\"\n"
               "indexdbextractsize=\"10\"\nvexahdpackimgextractsize=\"10\"\n";
        systemFiles_ = {"VERSION", "zImage", "rd.bin", "updater"};
        for (size_t i = 1; i < systemFiles_.size(); ++i) {
            std::ofstream(patch / systemFiles_[i], std::ios::binary) << vxt::PatternBytes(5000 + 3001 * i, i);
        }
        std::ofstream(patch / "noflashupdate").close();
        std::ofstream(patch / "indexdb.txz", std::ios::binary) << vxt::PatternBytes(700, 20);
        std::ofstream(patch / "vexahdpack_img.txz", std::ios::binary) << vxt::PatternBytes(800, 21);
        std::ofstream(patch / "packages/a.spk", std::ios::binary) << vxt::PatternBytes(900, 22);
        rootContent_ = RootContent();
        // The same archive for every run of the program: compressed once, by the fastest preset,
        // which the updater's decompression takes like any other.
        static std::string archive;
        if (archive.empty()) {
            std::ofstream(patch / "hda1.raw", std::ios::binary) << rootContent_;
            const std::string xz = "/usr/bin/xz -z -c -0 -T1 '" + (patch / "hda1.raw").string() + "' > '" +
                                   (patch / "hda1.tgz").string() + "'";
            ASSERT_EQ(std::system(xz.c_str()), 0);
            fs::remove(patch / "hda1.raw");
            std::ifstream in(patch / "hda1.tgz", std::ios::binary);
            archive.assign(std::istreambuf_iterator<char>(in), {});
            ASSERT_FALSE(archive.empty());
        } else {
            std::ofstream(patch / "hda1.tgz", std::ios::binary) << archive;
        }

        std::vector<vxt::CksumLine> lines;
        for (const char *name : {"VERSION", "zImage", "rd.bin", "updater", "noflashupdate", "hda1.tgz",
                                 "indexdb.txz", "vexahdpack_img.txz", "packages/a.spk"}) {
            lines.push_back(vxt::CksumLineMake(patch, name));
            if (const auto spelled = listPaths_.find(name); spelled != listPaths_.end()) {
                lines.back().path = spelled->second;
            }
        }
        vxt::CksumListWrite(patch, lines, true);
        for (const std::string &name : extraPatchFiles) {
            std::ofstream(patch / name) << "a file the list does not know";
        }
        for (const auto &entry : fs::recursive_directory_iterator(patch)) {
            const std::string rel = fs::relative(entry.path(), patch).string();
            if (entry.is_directory()) {
                app.MakeDir(std::string(kPatchDir) + "/" + rel);
            } else {
                std::ifstream in(entry.path(), std::ios::binary);
                std::ostringstream content;
                content << in.rdbuf();
                app.WriteFile(std::string(kPatchDir) + "/" + rel, content.str());
            }
        }
        app.SetSyscall405("ok");
    }

    // The upgrade run, then a look at the system partition and "updater -a" on it. prelude runs
    // in the appliance first.
    vxt::RunResult Run(vxt::Appliance &app, const std::string &prelude = "")
    {
        const std::string script = prelude + std::string(
                                       "u=$1; (exec -a /volume1/upd@te/updater \"$u\"); rc=$?; "
                                       "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot && "
                                       "{ cp -a /tmpRoot/.vexa ") +
                                   kAfter + "; \"$u\" -a /tmpRoot; echo $? > " + kAfter +
                                   ".check; umount /tmpRoot; }; exit $rc";
        return app.Run({"/bin/bash", "-c", script, "run", VXT_UPDATER_BINARY});
    }

    std::set<std::string> RecoverNames(const vxt::Appliance &app, const std::string &sub = "/patch") const
    {
        std::set<std::string> names;
        const fs::path dir = app.UpperPath(std::string(kAfter) + sub);
        if (fs::exists(dir)) {
            for (const auto &entry : fs::directory_iterator(dir)) {
                names.insert(entry.path().filename().string());
            }
        }
        return names;
    }

    void ExpectPlaced(const vxt::Appliance &app)
    {
        EXPECT_EQ(app.ReadFile("/volume1/VexaUpgrade.tar"), rootContent_);
        const std::string list = app.ReadFile("/volume1/checksum.vexa");
        EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
        EXPECT_NE(list.find(" VexaUpgrade.tar "), std::string::npos) << list;
        EXPECT_EQ(app.ReadFile("/volume1/VexaUpgradePackages/a.spk"), vxt::PatternBytes(900, 22));
        EXPECT_EQ(app.ReadFile("/volume1/VexaUpgradeIndexdb.txz"), vxt::PatternBytes(700, 20));
        EXPECT_EQ(app.ReadFile("/volume1/VexaUpgradeVexahdpackImg.txz"), vxt::PatternBytes(800, 21));
    }

    fs::path work_;
    std::map<std::string, std::string> listPaths_;  // how the patch's list spells a file's path
    std::vector<std::string> systemFiles_;
    std::string rootContent_;
};

TEST_F(PostActionRun, CompletedRunLeavesACheckableRecoverPatch)
{
    vxt::Appliance app;
    Prepare(app);
    const vxt::RunResult r = Run(app);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(app.ReadFile(kProgress).starts_with("R:0:")) << app.ReadFile(kProgress);
    EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "successfully backup image for System Migration in path (/tmpRoot/.vexa/patch)."));

    EXPECT_EQ(RecoverNames(app), (std::set<std::string>{"VERSION", "zImage", "rd.bin", "updater", "noflashupdate",
                                                        "checksum.vexa"}));
    EXPECT_EQ(app.ReadFile(std::string(kAfter) + "/patch/zImage"), app.ReadFile(std::string(kPatchDir) + "/zImage"));
    EXPECT_EQ(app.ReadFile(std::string(kAfter) + ".check"), "0\n") << "updater -a passes on the recover patch";
    ExpectPlaced(app);
}

TEST_F(PostActionRun, UsbkelpModelHasNoRecoverPatch)
{
    vxt::Appliance app;
    Prepare(app);
    app.SetCapability("usbkelp", "yes");
    const vxt::RunResult r = Run(app);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(RecoverNames(app), std::set<std::string>{"zImage.old"});
    ExpectPlaced(app);
}

// A second name of a file of root's at "/tmp/.not.dualhead" (anyone may make one where the kernel
// lets anyone link any file) is no marker: the dual-head system still stops at its failed
// recover patch.
TEST_F(PostActionRun, FailedRecoverPatchEndsTheRunOnDualHeadSystemsOnly)
{
    struct Row {
        const char *name;
        bool dualHead;
        std::string prelude;
    };
    const Row rows[] = {
        {"dual-head", true, ""},
        {"single", false, ""},
        {"dual-head, a second name of root's file at the not-dual marker", true,
         "echo root\\'s > /tmp/root-file && ln /tmp/root-file /tmp/.not.dualhead || exit 97; "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const bool dualHead = row.dualHead;
        vxt::Appliance app;
        Prepare(app, {"extra.bin"});
        app.SetCapability("support_dual_head", dualHead ? "yes" : "no");
        const vxt::RunResult r = Run(app, row.prelude);
        ASSERT_NE(r.status, 97) << "the link was not made: " << r.err;
        if (!row.prelude.empty()) {
            EXPECT_EQ(app.ReadFile("/tmp/root-file"), "root's\n") << "the file of root's stays";
        }
        EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "failed to get checksum, file(extra.bin), Error[1]"));
        EXPECT_EQ(RecoverNames(app), std::set<std::string>{"zImage.old"}) << "the earlier recover patch stays";
        EXPECT_EQ(RecoverNames(app, ""), std::set<std::string>{"patch"}) << "nothing left beside it";
        if (app.Exists(std::string(kAfter) + "/patch/zImage.old")) {
            EXPECT_EQ(app.ReadFile(std::string(kAfter) + "/patch/zImage.old"), "earlier kernel");
        }
        if (dualHead) {
            EXPECT_EQ(r.status, 61);
            EXPECT_TRUE(app.ReadFile(kProgress).starts_with("C:-61:")) << app.ReadFile(kProgress);
            EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "Failed to accomplish the update! (errno = 61)"));
            EXPECT_FALSE(app.Exists("/volume1/VexaUpgrade.tar"));
            EXPECT_FALSE(app.Exists("/volume1/VexaUpgradePackages"));
            EXPECT_TRUE(app.Exists(std::string(kPatchDir) + "/hda1.tgz"));
        } else {
            EXPECT_EQ(r.status, 0);
            ExpectPlaced(app);
        }
    }
}

TEST_F(PostActionRun, ListSpellingPathsWithDotSlashMakesACheckableRecoverPatch)
{
    vxt::Appliance app;
    listPaths_ = {{"zImage", "./zImage"}, {"rd.bin", ".//rd.bin"}};
    Prepare(app);
    app.SetCapability("support_dual_head", "yes");
    const vxt::RunResult r = Run(app);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(RecoverNames(app), (std::set<std::string>{"VERSION", "zImage", "rd.bin", "updater", "noflashupdate",
                                                        "checksum.vexa"}));
    const std::string list = app.ReadFile(std::string(kAfter) + "/patch/checksum.vexa");
    EXPECT_NE(list.find(" ./zImage "), std::string::npos) << list;
    EXPECT_NE(list.find(" .//rd.bin "), std::string::npos) << list;
    EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 5) << list;
    EXPECT_EQ(app.ReadFile(std::string(kAfter) + ".check"), "0\n") << "updater -a passes on the recover patch";
    ExpectPlaced(app);
}

// A system partition with room for one recover patch but not for two: the earlier one waits on
// the upgrade volume (a disk volume, which keeps it over a power cut) while the new one takes its
// room, as building beside it cannot succeed, and the run completes with a whole recover patch.
TEST_F(PostActionRun, SystemPartitionWithRoomForOneRecoverPatchCompletes)
{
    vxt::Appliance app;
    Prepare(app);
    app.SetCapability("support_dual_head", "yes");
    app.AddBlockDevice(vxt::Appliance::MakeExtImage("ext4", "64M"), "vxtvol");
    // An earlier recover patch as large as the new one, and the rest of the partition filled but
    // for half of that (no blocks kept back for root, so that all of it is free to the run).
    const std::string prelude =
        "u0=$1; set -e; mkdir -p /mnt/vol; mount /dev/vxtvol /mnt/vol; cp -a /volume1/. /mnt/vol/; umount /mnt/vol; "
        "mount /dev/vxtvol /volume1; "
        "tune2fs -r 0 /dev/sda1 >/dev/null; mkdir -p /tmpRoot; mount /dev/sda1 /tmpRoot; p=/tmpRoot/.vexa/patch; rm -rf $p; mkdir -p $p; "
        "for f in VERSION zImage rd.bin updater noflashupdate checksum.vexa; do "
        "head -c $(stat -c %s /volume1/upd@te/$f) /dev/urandom > $p/$f; done; sync; "
        "e=$(du -sB1 $p | cut -f1); b=$(stat -f -c %S /tmpRoot); i=0; "
        "while [ $(( i * b )) -lt $(( e / 2 )) ]; do i=$((i + 1)); head -c $b /dev/zero > /tmpRoot/hole.$i; done; "
        "dd if=/dev/zero of=/tmpRoot/filler bs=$b 2>/dev/null || true; sync; rm /tmpRoot/hole.*; sync; "
        "umount /tmpRoot; set +e; "
        "set -- \"$u0\"; ";
    const vxt::RunResult r = Run(app, prelude);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "no room for the recover patch beside the earlier one ("));
    EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "the earlier recover patch waits in /volume1/.recover-patch."));
    EXPECT_FALSE(app.Exists("/var/lib/updater/interrupted-recover-patch")) << "nothing waits once it is replaced";
    for (const auto &entry : fs::directory_iterator(app.UpperPath("/volume1"))) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".recover-patch.")) << entry.path();
    }
    EXPECT_EQ(RecoverNames(app), (std::set<std::string>{"VERSION", "zImage", "rd.bin", "updater", "noflashupdate",
                                                        "checksum.vexa"}));
    EXPECT_EQ(RecoverNames(app, ""), std::set<std::string>{"patch"}) << "nothing left beside it";
    EXPECT_EQ(app.ReadFile(std::string(kAfter) + "/patch/zImage"), app.ReadFile(std::string(kPatchDir) + "/zImage"));
    EXPECT_EQ(app.ReadFile(std::string(kAfter) + ".check"), "0\n") << "updater -a passes on the recover patch";
    ExpectPlaced(app);
}

TEST_F(PostActionRun, PackagesOfAnEarlierRunAreReplacedNotEntered)
{
    vxt::Appliance app;
    Prepare(app);
    app.MakeDir("/volume1/VexaUpgradePackages/old");
    app.WriteFile("/volume1/VexaUpgradePackages/stale.spk", "from an earlier run");
    const vxt::RunResult r = Run(app);
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectPlaced(app);
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(app.UpperPath("/volume1/VexaUpgradePackages"))) {
        names.insert(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::set<std::string>{"a.spk"}) << "exactly the new packages, not inside the old ones";
}

// A FIFO where the run takes the root archive or a package archive: the step that would read or
// move it fails at once (xz would wait on it for ever), nothing of it reaches the volume, and the
// run goes on or ends as that step's failure does.
TEST_F(PostActionRun, FifoInPlaceOfAnArchiveFailsItsStepAtOnce)
{
    struct Row {
        const char *name;
        const char *file;
        std::vector<std::string> args;
        int status;
        std::string line;
        std::vector<std::string> absentFromVolume;
    };
    const Row rows[] = {
        {"root archive, decompressed", "hda1.tgz", {"-x"}, 26, "Fail to move/extract hda1 and packages!!",
         {"VexaUpgrade.tar", "VexaUpgrade.tar.gz"}},
        {"root archive, moved", "hda1.tgz", {}, 26, "Fail to move/extract hda1 and packages!!",
         {"VexaUpgrade.tar", "VexaUpgrade.tar.gz"}},
        {"index database", "indexdb.txz", {}, 0, "mv indexdb.txz to /volume1/VexaUpgradeIndexdb.txz fail.",
         {"VexaUpgradeIndexdb.txz"}},
        {"image archive", "vexahdpack_img.txz", {}, 0,
         "mv vexahdpack_img.txz to /volume1/VexaUpgradeVexahdpackImg.txz fail.", {"VexaUpgradeVexahdpackImg.txz"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vxt::Appliance app;
        Prepare(app);
        const fs::path at = app.UpperPath(std::string(kPatchDir) + "/" + row.file);
        fs::remove(at);
        ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);
        std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "120", "/bin/bash", "-c",
                                         "exec -a /volume1/upd@te/updater \"$0\" \"$@\"", VXT_UPDATER_BINARY};
        argv.insert(argv.end(), row.args.begin(), row.args.end());

        const vxt::RunResult r = app.Run(argv);

        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_TRUE(vxt::AnyLineHas(r.syslog, std::string("refused to read /volume1/upd@te/") + row.file +
                                                  ": a FIFO stands where a regular file is expected"));
        EXPECT_TRUE(vxt::AnyLineHas(r.syslog, row.line)) << row.line;
        for (const std::string &name : row.absentFromVolume) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(app.UpperPath("/volume1/" + name)))) << name;
        }
    }
}

}  // namespace
