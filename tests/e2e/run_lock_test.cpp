// One update at a time, with the real updater: a start beside a run that holds the run lock ends
// at once with 11 and changes nothing, the modes that write nothing of a run's still run beside
// it, a killed run leaves no lock behind, and a lock file or directory that is not root's own is
// never used.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "vxtesting/appliance.h"
#include "vxtesting/cksum_list.h"
#include "vxtesting/emulation.h"
#include "vxtesting/flash.h"
#include "vxtesting/sfdisk_standin.h"
#include "vxtesting/test_data.h"

namespace fs = std::filesystem;

namespace {

constexpr int kLocked = 11;
constexpr uid_t kUser = 1000;
constexpr char kPatchDir[] = "/volume1/upd@te";
constexpr char kSecondDir[] = "/volume1/second";
constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kMessage[] = "/tmp/update.message";
constexpr char kUpdateLog[] = "/var/log/vexaupdate.log";
constexpr char kLockDir[] = "/var/lib/updater";
constexpr char kLockFile[] = "/var/lib/updater/run.lock";
constexpr char kBusy[] = "another update is running (/var/lib/updater/run.lock is locked)";
constexpr char kUnusable[] = "the update lock cannot be taken: ";

// A patch's boot-loader script that holds the first run to start it while "/tmp/vxt-hold" exists:
// it records its pid in "/tmp/vxt-held" and waits for "/tmp/vxt-go". The run has then written its
// progress and its update-log line and is about to rewrite the boot storage. A later run that
// gets this far passes at once. The wait is bounded only so that a broken test ends.
const std::string kHoldingScript =
    "{ [ -e /tmp/vxt-hold ] && [ ! -e /tmp/vxt-held ]; } || exit 0\n"
    "echo $$ > /tmp/vxt-held.new && mv /tmp/vxt-held.new /tmp/vxt-held\n"
    "i=0; while [ ! -e /tmp/vxt-go ]; do i=$((i+1)); [ $i -gt 6000 ] && exit 1; sleep 0.05; done\n";

// Shell functions of the scripts below, which get the updater binary as $1. run PATH ARGS...: the
// updater started by the program path PATH, in the foreground. waitheld PID: until the held
// script has recorded itself; 97 when the run PID ended first.
const std::string kShell =
    "u=$1; "
    "run() { p=$1; shift; /usr/bin/timeout -s KILL 300 /bin/bash -c 'exec -a \"$0\" \"$@\"' \"$p\" \"$u\" \"$@\"; }; "
    "waitheld() { i=0; while [ ! -e /tmp/vxt-held ]; do kill -0 $1 2>/dev/null || exit 97; "
    "i=$((i+1)); [ $i -gt 6000 ] && exit 99; sleep 0.05; done; }; ";

std::string Quoted(const std::string &word)
{
    std::string q = "'";
    for (char c : word) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

std::string Words(const std::vector<std::string> &words)
{
    std::string s;
    for (const std::string &w : words) {
        s += " " + Quoted(w);
    }
    return s;
}

// The system-log messages between the markers a script logged around one row.
std::vector<std::string> RowLines(const std::vector<std::string> &syslog, const std::string &name)
{
    const auto begin = std::find(syslog.begin(), syslog.end(), "vxt-begin " + name);
    const auto end = std::find(syslog.begin(), syslog.end(), "vxt-end " + name);
    EXPECT_TRUE(begin != syslog.end() && end != syslog.end() && begin < end) << "markers of " << name;
    if (begin == syslog.end() || end == syslog.end() || end < begin) {
        return {};
    }
    return std::vector<std::string>(begin + 1, end);
}

long Count(const std::vector<std::string> &lines, const std::string &text)
{
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

std::string ReadFromImage(const fs::path &image, const std::string &path)
{
    const std::string command = "/usr/sbin/debugfs -R 'cat " + path + "' " + image.string() + " 2>/dev/null";
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.append(buffer, n);
        }
        pclose(pipe);
    }
    return out;
}

void WriteHost(const fs::path &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << path;
}

std::string Bytes(const std::vector<uint8_t> &v)
{
    return std::string(v.begin(), v.end());
}

// Copies a host directory into the appliance at `at`.
void CopyIn(vxt::Appliance &a, const fs::path &from, const std::string &at)
{
    a.MakeDir(at);
    for (const auto &entry : fs::recursive_directory_iterator(from)) {
        const std::string rel = fs::relative(entry.path(), from).string();
        if (entry.is_directory()) {
            a.MakeDir(at + "/" + rel);
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            a.WriteFile(at + "/" + rel, content.str());
        }
    }
}

// An installed 6.1-7200 system on an eMMC model: the boot partition "/dev/sda4" (an ext2 image),
// the emulated flash behind /dev/mtd0..5, the system partition "/dev/sda1" and "/volume1". Two
// whole patches lie on the volume, each with the holding boot-loader script: 6.2-7300 in
// "upd@te" and 6.2-7301 in "second".
class HeldRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        VXT_REQUIRE_ROOT();
        VXT_NEEDS_DEVICE_REQUESTS();
        for (int d = 0; d < 5; ++d) {
            const uint32_t length = flash.Layout().partitions[static_cast<size_t>(d)].dataLength;
            flash.SetPartitionContent(d, vxt::FlashEmulator::RandomBytes(length, 300 + static_cast<unsigned>(d)));
        }
        app.SetVersionFile("/etc.defaults/VERSION", {{"majorversion", "6"},
                                                     {"minorversion", "1"},
                                                     {"buildphase", "0"},
                                                     {"productversion", "6.1"},
                                                     {"buildnumber", "7200"}});
        app.SetCapability("unique", "vexa_armada_x18");
        app.SetCapability("support_emmc_boot", "yes");
        app.SetCapability("supportraid", "no");
        app.AddVolume("/volume1", "64M");
        app.InstallProgram(VXT_CKSUM_STANDIN, "/usr/bin/cksum");
        app.InstallProgram(VXT_SFDISK_STANDIN, "/sbin/sfdisk");
        app.MakeDir(vxt::kSfdiskStandinDir);
        app.WriteFile(std::string(vxt::kSfdiskStandinDir) + "/sda-1",
                      vxt::SfdiskRow("/dev/sda1", 2048, 4980480, "fd", "Linux raid autodetect"));
        app.WriteFile(std::string(vxt::kSfdiskStandinDir) + "/sda-3",
                      vxt::SfdiskRow("/dev/sda3", 9176832, 1000000, "fd", "Linux raid autodetect"));
        fs::create_directories(work / "sys/.vexa");
        app.AddBlockDevice(vxt::Appliance::MakeExtImage("ext4", "32M", work / "sys"), "sda1");
        fs::create_directories(work / "boot");
        WriteHost(work / "boot/zImage", "installed zImage" + vxt::PatternBytes(5000, 31));
        WriteHost(work / "boot/rd.gz", "installed rd.gz" + vxt::PatternBytes(5000, 32));
        WriteHost(work / "boot/checksum.vexa", "");
        bootImage = vxt::Appliance::MakeExtImage("ext2", "8M", work / "boot");
        app.AddBlockDevice(bootImage, "sda4");
        for (int d = 0; d < flash.DeviceCount(); ++d) {
            app.Bind(flash.Device(d), "/dev/mtd" + std::to_string(d));
        }
        app.SetSyscall405("ok");
        firstKernel = Bytes(vxt::FlashEmulator::RandomBytes(0x150000 + 17, 41));
        AddPatch(kPatchDir, "first", "7300", firstKernel, 50);
        AddPatch(kSecondDir, "second", "7301", Bytes(vxt::FlashEmulator::RandomBytes(0x140000 + 5, 42)), 60);
    }

    // A whole patch built on the host: its images, archives, packages, the holding script and a
    // list whose "rd.gz" line is that of the boot partition's ramdisk, which the eMMC install keeps.
    void AddPatch(const std::string &at, const std::string &name, const std::string &build, const std::string &kernel,
                  unsigned seed)
    {
        const fs::path patch = work / name;
        fs::create_directories(patch / "packages");
        WriteHost(patch / "VERSION",
                  "unique=\"vexa_armada_x18\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                  "productversion=\"6.2\"\nbuildnumber=\"" +
                      build +
                      "\"\nextractsize=\"400\"\npackageextractsize=\"10\"\nindexdbextractsize=\"10\"\n"
                      "vexahdpackimgextractsize=\"10\"\n");
        WriteHost(patch / "zImage", kernel);
        WriteHost(patch / "rd.bin", Bytes(vxt::FlashEmulator::RandomBytes(20000, seed + 1)));
        WriteHost(patch / "updater", Bytes(vxt::FlashEmulator::RandomBytes(9000, seed + 2)));
        WriteHost(patch / "indexdb.txz", Bytes(vxt::FlashEmulator::RandomBytes(700, seed + 3)));
        WriteHost(patch / "vexahdpack_img.txz", Bytes(vxt::FlashEmulator::RandomBytes(800, seed + 4)));
        WriteHost(patch / "packages/a.spk", Bytes(vxt::FlashEmulator::RandomBytes(900, seed + 5)));
        WriteHost(patch / "uboot_do_upd.sh", kHoldingScript);
        std::string root;
        for (int i = 0; root.size() < 200000; ++i) {
            root += name + "/usr/lib/file" + std::to_string(i) + "\n";
        }
        WriteHost(patch / "hda1.raw", root);
        const std::string xz = "/usr/bin/xz -z -c -0 -T1 '" + (patch / "hda1.raw").string() + "' > '" +
                               (patch / "hda1.tgz").string() + "'";
        ASSERT_EQ(std::system(xz.c_str()), 0);
        fs::remove(patch / "hda1.raw");
        std::vector<vxt::CksumLine> lines;
        for (const char *file : {"VERSION", "zImage", "rd.bin", "updater", "uboot_do_upd.sh", "hda1.tgz",
                                 "indexdb.txz", "vexahdpack_img.txz", "packages/a.spk"}) {
            lines.push_back(vxt::CksumLineMake(patch, file));
        }
        lines.push_back(vxt::CksumLineMake(work / "boot", "rd.gz"));
        vxt::CksumListWrite(patch, lines, true);
        CopyIn(app, patch, at);
    }

    vxt::TempDir work{"run-lock"};
    vxt::FlashEmulator flash;
    vxt::Appliance app;
    fs::path bootImage;
    std::string firstKernel;
};

// Starts beside a run held in its boot-loader script, each between two looks at everything a run
// writes: the flash, the boot and system partitions, the volume (patches, "b@ckup", placed files),
// the lock's directory, the entries in /tmp, the progress and message files and the mounts; the
// update log apart. A refused start leaves all of it as it was and logs its one line; the usage
// text and the hooks run beside the held run and only add their start line to the update log.
// Then the held run completes and its recover patch passes "updater -a".
TEST_F(HeldRun, SecondStartBesideAHeldRunChangesNothing)
{
    struct Row {
        const char *name;
        std::string argv0;
        std::vector<std::string> args;
        int status;   // kLocked: refused
    };
    const std::string first = std::string(kPatchDir) + "/updater";
    const std::string second = std::string(kSecondDir) + "/updater";
    const Row rows[] = {
        {"same-patch", first, {}, kLocked},
        {"same-patch-group-update", first, {"-g"}, kLocked},
        {"other-patch", second, {}, kLocked},
        {"other-patch-small-update-decompressed", second, {"-r", "/volume1", "-x"}, kLocked},
        {"usage-text", first, {"-h"}, 0},
        {"pre-upgrade-hooks", first, {"-k", "pre"}, 0},
    };
    std::string script = kShell +
                         "snap() { { for d in 0 1 2 3 4 5; do echo \"mtd$d $(md5sum < /dev/mtd$d)\"; done; "
                         "for b in sda1 sda4; do echo \"$b $(md5sum < /dev/$b)\"; done; "
                         "find /volume1 /var/lib/updater -printf '%p %y %s %m %u %T@\\n' | LC_ALL=C sort; "
                         "find /volume1 -type f -exec md5sum {} + | LC_ALL=C sort -k2; "
                         "find /tmp -mindepth 1 -maxdepth 1 ! -name 'vxt-*' -printf '%p %y %s %m %u %T@\\n' "
                         "| LC_ALL=C sort; "
                         "for f in /tmp/update.progress /tmp/update.message; do echo \"== $f\"; "
                         "cat $f 2>/dev/null || echo absent; echo; done; "
                         "grep -E ' /tmp(Root|/bootmnt) ' /proc/mounts; } > $1; "
                         "cat /var/log/vexaupdate.log > $1.log; }; "
                         "touch /tmp/vxt-hold; "
                         "(exec -a " + Quoted(first) + " \"$u\") & first=$!; "
                         "waitheld $first; ";
    for (const Row &row : rows) {
        const std::string look = std::string("/tmp/vxt-") + row.name;
        script += "snap " + look + ".before; logger -t vxt 'vxt-begin " + row.name + "'; run " + Quoted(row.argv0) +
                  Words(row.args) + " > /dev/null; echo $? > " + look + ".rc; logger -t vxt 'vxt-end " + row.name +
                  "'; snap " + look + ".after; ";
    }
    script += "touch /tmp/vxt-go; wait $first; echo $? > /tmp/vxt-first.rc; "
              "while umount /tmpRoot 2>/dev/null; do :; done; "
              "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot && "
              "{ \"$u\" -a /tmpRoot; echo $? > /tmp/vxt-check.rc; umount /tmpRoot; }";

    const vxt::RunResult r = app.Run({"/bin/bash", "-c", script, "run", VXT_UPDATER_BINARY});

    ASSERT_EQ(r.status, 0) << r.err;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string look = std::string("/tmp/vxt-") + row.name;
        const std::vector<std::string> lines = RowLines(r.syslog, row.name);
        EXPECT_EQ(app.ReadFile(look + ".rc"), std::to_string(row.status) + "\n");
        EXPECT_EQ(app.ReadFile(look + ".after"), app.ReadFile(look + ".before"));
        EXPECT_TRUE(app.ReadFile(look + ".before").find("== /tmp/update.progress\nP:0:") != std::string::npos)
            << "the held run's progress: " << app.ReadFile(look + ".before");
        if (row.status == kLocked) {
            EXPECT_EQ(app.ReadFile(look + ".after.log"), app.ReadFile(look + ".before.log"));
            ASSERT_EQ(lines.size(), 1u) << "one line only";
            EXPECT_NE(lines[0].find(kBusy), std::string::npos) << lines[0];
        } else {
            const std::string before = app.ReadFile(look + ".before.log");
            const std::string after = app.ReadFile(look + ".after.log");
            const std::string added = after.substr(std::min(before.size(), after.size()));
            EXPECT_TRUE(after.starts_with(before)) << after;
            EXPECT_TRUE(added.ends_with("\tStart of the update...\n") && std::count(added.begin(), added.end(), '\n') == 1)
                << "only its start line is added: " << added;
            EXPECT_EQ(Count(lines, kBusy), 0);
        }
    }

    EXPECT_EQ(app.ReadFile("/tmp/vxt-first.rc"), "0\n") << "the held run completes";
    EXPECT_EQ(app.ReadFile("/tmp/vxt-check.rc"), "0\n") << "its recover patch passes updater -a";
    EXPECT_TRUE(app.ReadFile(kProgress).starts_with("R:0:")) << app.ReadFile(kProgress);
    const std::string kernel = Bytes(flash.PartitionBytes(flash.DeviceOf("zImage")));
    EXPECT_TRUE(kernel.starts_with(firstKernel)) << "the flash holds the first patch's kernel";
    EXPECT_TRUE(ReadFromImage(bootImage, "/zImage") == firstKernel)
        << "the boot partition holds the first patch's kernel";
    EXPECT_TRUE(app.Exists("/volume1/VexaUpgrade.tar") || app.Exists("/volume1/VexaUpgrade.tar.gz"));
    EXPECT_TRUE(app.Exists("/volume1/checksum.vexa"));
    EXPECT_FALSE(app.Exists(std::string(kPatchDir) + "/b@ckup")) << "a completed run removes its backup";
    EXPECT_EQ(Count(app.SyslogLines(), "Failed to accomplish"), 0);
}

// The appliance of the lighter rows: a patch that asks for no flash update, earlier status files
// and update log, and the lock file of an earlier run.
void EquipLight(vxt::Appliance &a)
{
    a.AddVolume("/volume1");
    vxt::InstallRelease(a);
    a.MakeDir(kPatchDir);
    vxt::SetPatchVersion(a, kPatchDir);
    a.WriteFile(std::string(kPatchDir) + "/noflashupdate", "");
    a.WriteFile(kProgress, "R:0:      ");
    a.WriteFile(kMessage, "extramsg=\"an earlier run's text\"\n");
    a.WriteFile(kUpdateLog, "2024/01/01 00:00:00\tan earlier run's line\n");
}

// While another process of root's holds the lock, every mode that writes what a run writes (the
// upgrade run with any options, an option error with its progress line, -d of a network
// installation with its mounts) is refused with 11 and writes nothing; the others run beside it
// with their own results and leave the status files alone.
TEST(RunLock, ModesThatWriteWhatARunWritesWaitTheirTurn)
{
    VXT_REQUIRE_ROOT();
    struct Row {
        const char *name;
        std::vector<std::string> args;
        bool network;
        int status;   // kLocked: refused
    };
    const Row rows[] = {
        {"upgrade run", {}, false, kLocked},
        {"group update", {"-g"}, false, kLocked},
        {"small update", {"-r", "/volume1"}, false, kLocked},
        {"upgrade onto a volume, decompressed, final letter S", {"-v", "/volume1", "-x", "-s"}, false, kLocked},
        {"an unknown option", {"-z"}, false, kLocked},
        {"-k with another word", {"-k", "later"}, false, kLocked},
        {"upgrade run of a network installation", {}, true, kLocked},
        {"-d of a network installation", {"-d", kPatchDir}, true, kLocked},
        {"-a of a network installation", {"-a", "/"}, true, 255},
        {"usage text", {"-h"}, false, 0},
        {"recover-patch check", {"-a", "/"}, false, 255},
        {"pre-check", {"-p"}, false, 62},
        {"pre-upgrade hooks", {"-k", "pre"}, false, 0},
        {"post-upgrade hooks", {"-k", "post"}, false, 0},
        {"-d outside a network installation", {"-d", kPatchDir}, false, 255},
        {"usage text after an option error", {"-z", "-h"}, false, kLocked},
        {"an option error after the usage text", {"-h", "-z"}, false, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vxt::Appliance a;
        EquipLight(a);
        a.SetNetworkInstall(row.network);
        a.MakeDir(kLockDir);
        a.WriteFile(kLockFile, "", 0600);
        const std::string script =
            kShell +
            "/usr/bin/flock -n /var/lib/updater/run.lock -c 'echo $$ > /tmp/vxt-held; exec sleep 300' & holder=$!; "
            "waitheld $holder; run /volume1/upd@te/updater" +
            Words(row.args) + " > /dev/null";

        const vxt::RunResult r = a.Run({"/bin/bash", "-c", script, "run", VXT_UPDATER_BINARY});

        ASSERT_NE(r.status, 97) << "the lock was never taken: " << r.err;
        EXPECT_EQ(r.status, row.status & 0xFF) << r.err;
        EXPECT_EQ(a.ReadFile(kProgress), "R:0:      ");
        EXPECT_EQ(a.ReadFile(kMessage), "extramsg=\"an earlier run's text\"\n");
        if (row.status == kLocked) {
            EXPECT_EQ(a.ReadFile(kUpdateLog), "2024/01/01 00:00:00\tan earlier run's line\n");
            ASSERT_EQ(r.syslog.size(), 1u) << "one line only";
            EXPECT_NE(r.syslog[0].find(kBusy), std::string::npos) << r.syslog[0];
        } else {
            EXPECT_EQ(Count(r.syslog, kBusy), 0);
            EXPECT_EQ(Count(r.syslog, "Start of the updater..."), 1);
        }
    }
}

// A run killed with SIGKILL while it is held in its boot-loader script keeps no lock, not even
// through the script it started, which still waits: the next run is not refused and goes on to its
// own end (the FIS directory this appliance lacks).
TEST(RunLock, KilledRunLeavesNoLockBehind)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance a;
    EquipLight(a);
    a.Remove(std::string(kPatchDir) + "/noflashupdate");
    a.WriteFile(std::string(kPatchDir) + "/uboot_do_upd.sh", kHoldingScript);
    const std::string script =
        kShell +
        "touch /tmp/vxt-hold; (exec -a /volume1/upd@te/updater \"$u\" -g) & first=$!; waitheld $first; "
        "kill -KILL $first; wait $first; echo $? > /tmp/vxt-first.rc; rm /tmp/vxt-hold; "
        "kill -0 $(cat /tmp/vxt-held) && echo waiting > /tmp/vxt-script; "
        "run /volume1/upd@te/updater -g; echo $? > /tmp/vxt-next.rc; touch /tmp/vxt-go";

    const vxt::RunResult r = a.Run({"/bin/bash", "-c", script, "run", VXT_UPDATER_BINARY});

    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(a.ReadFile("/tmp/vxt-first.rc"), "137\n") << "the first run was killed";
    EXPECT_EQ(a.ReadFile("/tmp/vxt-script"), "waiting\n") << "its boot-loader script outlived it";
    EXPECT_EQ(a.ReadFile("/tmp/vxt-next.rc"), "18\n");
    EXPECT_EQ(Count(r.syslog, kBusy), 0);
    EXPECT_EQ(Count(r.syslog, "fail to get partition info"), 1) << "the next run reached the flash";
    EXPECT_TRUE(a.ReadFile(kUpdateLog).ends_with("Failed to accomplish the update! (errno = 18)\n"));
}

// What stands at the lock's names decides whether a run may start: only a directory of root's
// that nobody else may write, reached without a link, and in it a regular file of root's with one
// name that nobody else may open. Anything else is refused with 11 and a line naming it, before
// anything is written; nothing is followed or created through it. Root's own file of an earlier
// run, and nothing at all, let the run go on.
TEST(RunLock, LockFileThatIsNotRootsOwnIsNeverUsed)
{
    VXT_REQUIRE_ROOT();
    const auto giveToUser = [](vxt::Appliance &a, const std::string &path) {
        ASSERT_EQ(lchown(a.UpperPath(path).c_str(), kUser, kUser), 0) << path;
    };
    const auto lockDir = [](vxt::Appliance &a) { a.MakeDir(kLockDir); };
    struct Row {
        const char *name;
        std::function<void(vxt::Appliance &)> plant;
        std::string refusal;   // empty: the run completes
    };
    const Row rows[] = {
        {"root's own file of an earlier run",
         [&](vxt::Appliance &a) {
             lockDir(a);
             a.WriteFile(kLockFile, "", 0600);
         },
         ""},
        {"nothing there yet", [](vxt::Appliance &) {}, ""},
        {"a link to a file of root's",
         [&](vxt::Appliance &a) {
             lockDir(a);
             a.WriteFile("/etc/vxt-kept", "root's", 0600);
             a.Symlink("/etc/vxt-kept", kLockFile);
         },
         "/var/lib/updater/run.lock cannot be opened as a file of its own (errno 40"},
        {"a link to nothing",
         [&](vxt::Appliance &a) {
             lockDir(a);
             a.Symlink("/etc/vxt-made", kLockFile);
         },
         "/var/lib/updater/run.lock cannot be opened as a file of its own (errno 40"},
        {"a FIFO",
         [&](vxt::Appliance &a) {
             lockDir(a);
             ASSERT_EQ(mkfifo(a.UpperPath(kLockFile).c_str(), 0600), 0);
         },
         "/var/lib/updater/run.lock is not a file of root's only, with one name (uid 0, mode 010600, 1 links)"},
        {"a directory",
         [&](vxt::Appliance &a) { a.MakeDir(kLockFile, 0700); },
         "/var/lib/updater/run.lock cannot be opened as a file of its own (errno 21"},
        {"a second name of another file of root's",
         [&](vxt::Appliance &a) {
             lockDir(a);
             a.WriteFile(kLockFile, "", 0600);
             ASSERT_EQ(link(a.UpperPath(kLockFile).c_str(), (a.UpperPath(kLockDir) / "other").c_str()), 0);
         },
         "/var/lib/updater/run.lock is not a file of root's only, with one name (uid 0, mode 0100600, 2 links)"},
        {"another user's file",
         [&](vxt::Appliance &a) {
             lockDir(a);
             a.WriteFile(kLockFile, "", 0600);
             giveToUser(a, kLockFile);
         },
         "/var/lib/updater/run.lock is not a file of root's only, with one name (uid 1000, mode 0100600, 1 links)"},
        {"root's file that others may open",
         [&](vxt::Appliance &a) {
             lockDir(a);
             a.WriteFile(kLockFile, "", 0644);
         },
         "/var/lib/updater/run.lock is not a file of root's only, with one name (uid 0, mode 0100644, 1 links)"},
        {"another user's directory",
         [&](vxt::Appliance &a) {
             lockDir(a);
             giveToUser(a, kLockDir);
         },
         "/var/lib/updater is not root's own (uid 1000, mode 0755)"},
        {"a directory others may write",
         [&](vxt::Appliance &a) { a.MakeDir(kLockDir, 0777); },
         "/var/lib/updater is not root's own (uid 0, mode 0777)"},
        {"a link to a directory of root's",
         [&](vxt::Appliance &a) {
             a.MakeDir("/var/lib/vxt-elsewhere");
             a.Symlink("/var/lib/vxt-elsewhere", kLockDir);
         },
         "/var/lib/updater is not a directory reached without a link (errno 20"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vxt::Appliance a;
        a.AddVolume("/volume1");
        vxt::InstallRelease(a);
        a.MakeDir(kPatchDir);
        a.WriteFile(std::string(kPatchDir) + "/noflashupdate", "");
        row.plant(a);

        const vxt::RunResult r = a.Run({"/usr/bin/timeout", "-s", "KILL", "120", "/bin/bash", "-c",
                                        "exec -a /volume1/upd@te/updater \"$0\" -g", VXT_UPDATER_BINARY});

        if (row.refusal.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(a.ReadFile(kProgress).starts_with("R:0:"));
            struct stat dir {}, file {};
            ASSERT_EQ(lstat(a.UpperPath(kLockDir).c_str(), &dir), 0);
            ASSERT_EQ(lstat(a.UpperPath(kLockFile).c_str(), &file), 0);
            EXPECT_EQ(dir.st_mode, S_IFDIR | 0755);
            EXPECT_EQ(dir.st_uid, 0u);
            EXPECT_EQ(file.st_mode, S_IFREG | 0600);
            EXPECT_EQ(file.st_uid, 0u);
            EXPECT_EQ(file.st_nlink, 1u);
        } else {
            EXPECT_EQ(r.status, kLocked) << r.err;
            ASSERT_EQ(r.syslog.size(), 1u) << "one line only";
            EXPECT_NE(r.syslog[0].find(kUnusable + row.refusal), std::string::npos) << r.syslog[0];
            EXPECT_FALSE(a.Exists(kProgress)) << "nothing written";
            EXPECT_FALSE(a.Exists(kUpdateLog)) << "nothing written";
            EXPECT_FALSE(a.Exists("/etc/vxt-made")) << "nothing made through a link";
        }
        if (a.Exists("/etc/vxt-kept")) {
            EXPECT_EQ(a.ReadFile("/etc/vxt-kept"), "root's");
        }
    }
}

}  // namespace
