// Upgrade runs of the real updater in the appliance sandbox: the final progress line, the exit
// status, the update log and the system log each run leaves, and what happens to "b@ckup".
#include <gtest/gtest.h>

#include <vxtesting/appliance.h>
#include <vxtesting/cksum_list.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr char kPatchDir[] = "/volume1/upd@te";
constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kUpdateLog[] = "/var/log/vexaupdate.log";
constexpr char kMessage[] = "/tmp/update.message";
constexpr char kCongratulations[] = "Congratulations!! The update has been completed!!";

// Index of the first line holding text, or -1.
long FindLine(const std::vector<std::string> &lines, const std::string &text)
{
    auto it = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    return it == lines.end() ? -1 : it - lines.begin();
}

std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// An installed system and a patch directory for the model "VX1618+".
void InstallSystem(vxt::Appliance &a)
{
    a.AddVolume("/volume1");
    a.MakeDir(kPatchDir);
    vxt::InstallRelease(a);
    // The MTD backup a flash update leaves; it goes only after a completed run or a rollback.
    a.WriteFile(std::string(kPatchDir) + "/b@ckup/RedBoot", "old boot loader");
}

void NoFlashUpdate(vxt::Appliance &a)
{
    a.WriteFile(std::string(kPatchDir) + "/noflashupdate", "");
}

void PatchModel(vxt::Appliance &a, const std::string &unique)
{
    vxt::SetPatchVersion(a, kPatchDir, unique);
}

// The system of InstallSystem on an eMMC model whose boot partition is the ext2 image, and a
// patch for it that fits the volume.
void InstallEmmcUpdate(vxt::Appliance &a, const std::filesystem::path &image)
{
    InstallSystem(a);
    a.SetCapability("support_emmc_boot", "yes");
    a.AddBlockDevice(image, "sda4");
    vxt::SetPatchVersion(a, kPatchDir, "vexa_alpine_vx1618+",
                         {{"extractsize", "1000"},
                          {"packageextractsize", "10"},
                          {"indexdbextractsize", "10"},
                          {"vexahdpackimgextractsize", "10"}});
}

struct RunCase {
    const char *name;
    std::function<void(vxt::Appliance &)> setup;
    std::vector<std::string> args;
    std::string argv0 = {};                // empty: the default, in the patch directory
    int status;
    std::string progress;                  // start of the progress file
    std::vector<std::string> syslog;       // lines that must appear, in this order
    std::vector<std::string> updateLog;    // lines that must appear, in this order
    bool backupKept;
    // A program that starts the updater, installed as the patch directory's "updater"; empty: none.
    std::vector<std::string> wrapper = {};
};

std::string Failed(int code)
{
    return "Failed to accomplish the update! (errno = " + std::to_string(code) + ")";
}

void ExpectInOrder(const std::vector<std::string> &lines, const std::vector<std::string> &wanted, const char *what)
{
    long last = -1;
    for (const std::string &w : wanted) {
        auto it = std::find_if(lines.begin() + (last + 1), lines.end(),
                               [&](const std::string &l) { return l.find(w) != std::string::npos; });
        if (it == lines.end()) {
            ADD_FAILURE() << what << " lacks, after its line " << last << ": " << w;
            return;
        }
        last = it - lines.begin();
    }
}

TEST(UpgradeRun, RunsLeaveTheirProgressLogsAndExitStatus)
{
    VXT_REQUIRE_ROOT();
    const RunCase cases[] = {
        {
            .name = "group update without flash update completes with R",
            .setup = NoFlashUpdate,
            .args = {"-g"},
            .status = 0,
            .progress = "R:0:",
            .syslog = {"==== Skip flash update ====", "==== Finish updater post-action ====", kCongratulations},
            .updateLog = {"Start of the update...", kCongratulations},
            .backupKept = false,
        },
        {
            .name = "-s makes the last letter S",
            .setup = NoFlashUpdate,
            .args = {"-g", "-s"},
            .status = 0,
            .progress = "S:0:",
            .syslog = {kCongratulations},
            .updateLog = {kCongratulations},
            .backupKept = false,
        },
        {
            .name = "bare program name uses upd@te on the upgrade volume",
            .setup = NoFlashUpdate,
            .args = {"-g"},
            .argv0 = "updater",
            .status = 0,
            .progress = "R:0:",
            .syslog = {"==== Skip flash update ====", kCongratulations},
            .updateLog = {kCongratulations},
            .backupKept = false,
        },
        {
            .name = "bare program name in a group update on an eMMC model uses upd@te under /tmp",
            .setup = [](vxt::Appliance &a) {
                a.SetCapability("support_emmc_boot", "yes");
                a.WriteFile("/tmp/upd@te/noflashupdate", "");
            },
            .args = {"-g"},
            .argv0 = "updater",
            .status = 0,
            .progress = "R:0:",
            .syslog = {"==== Skip flash update ====", kCongratulations},
            .updateLog = {kCongratulations},
            .backupKept = true,
        },
        {
            .name = "missing patch directory",
            .setup = NoFlashUpdate,
            .args = {"-g"},
            .argv0 = "/volume1/elsewhere/updater",
            .status = 3,
            .progress = "A:-3:",
            .syslog = {"fail to chdir, errno = 2", "No need to reset reason for v.25556 ", Failed(3)},
            .updateLog = {Failed(3)},
            .backupKept = true,
        },
        {
            .name = "failure on installed build 7135 resets the packages' custom lists",
            .setup = [](vxt::Appliance &a) {
                a.SetVersionFile("/etc.defaults/VERSION", {{"majorversion", "5"},
                                                           {"minorversion", "2"},
                                                           {"buildphase", "0"},
                                                           {"buildnumber", "7135"}});
            },
            .args = {"-g"},
            .argv0 = "/volume1/elsewhere/updater",
            .status = 3,
            .progress = "A:-3:",
            .syslog = {"Start reset reason for v.7135 ", Failed(3)},
            .updateLog = {Failed(3)},
            .backupKept = true,
        },
        {
            .name = "release refused after a completed run",
            .setup = [](vxt::Appliance &a) { NoFlashUpdate(a); a.SetSyscall405("errno:1"); },
            .args = {"-g"},
            .status = 23,
            .progress = "R:-23:",
            .syslog = {kCongratulations, "fail to malloc mtd driver buffer, error = 1", Failed(23)},
            .updateLog = {kCongratulations, Failed(23)},
            .backupKept = false,
        },
        // The buffer is asked for only to write the flash or to finish an interrupted rollback.
        {
            .name = "no allocation without flash update and with nothing to finish",
            .setup = [](vxt::Appliance &a) { NoFlashUpdate(a); a.SetSyscall405("1=errno:12"); },
            .args = {"-g"},
            .status = 0,
            .progress = "R:0:",
            .syslog = {"==== Skip flash update ====", kCongratulations},
            .updateLog = {kCongratulations},
            .backupKept = false,
        },
        {
            .name = "allocation refused",
            .setup = [](vxt::Appliance &a) { a.SetSyscall405("errno:12"); },
            .args = {"-g"},
            .status = 23,
            .progress = "A:-23:",
            .syslog = {"==== Start flash update ====", "fail to malloc mtd driver buffer, error = 12", Failed(23)},
            .updateLog = {Failed(23)},
            .backupKept = true,
        },
        // Past the buffer the run reaches the FIS directory, which this appliance lacks.
        {
            .name = "kernel without the call goes on as granted",
            .setup = [](vxt::Appliance &) {},
            .args = {"-g"},
            .status = 18,
            .progress = "P:-18:",
            .syslog = {"==== Start flash update ====", "fail to get partition info", Failed(18)},
            .updateLog = {Failed(18)},
            .backupKept = true,
        },
        {
            .name = "buffer granted",
            .setup = [](vxt::Appliance &a) { a.SetSyscall405("ok"); },
            .args = {"-g"},
            .status = 18,
            .progress = "P:-18:",
            .syslog = {"==== Start flash update ====", "fail to get partition info", Failed(18)},
            .updateLog = {Failed(18)},
            .backupKept = true,
        },
        {
            .name = "small update with the same model (letter case aside)",
            .setup = [](vxt::Appliance &a) { NoFlashUpdate(a); PatchModel(a, "VEXA_ALPINE_VX1618+"); },
            .args = {"-r", "/volume1"},
            .status = 0,
            .progress = "R:0:",
            .syslog = {"==== Skip flash update ====", kCongratulations},
            .updateLog = {kCongratulations},
            .backupKept = false,
        },
        {
            .name = "small update with another model",
            .setup = [](vxt::Appliance &a) { NoFlashUpdate(a); PatchModel(a, "vexa_alpine_vx1817+"); },
            .args = {"-r", "/volume1"},
            .status = 12,
            .progress = "A:-12:",
            .syslog = {"Org Unique = [vexa_alpine_vx1618+], New Unique=[vexa_alpine_vx1817+]",
                       "fail to analyze smallupdate Unique", Failed(12)},
            .updateLog = {Failed(12)},
            .backupKept = true,
        },
        {
            .name = "small update checks the model also in a group update",
            .setup = [](vxt::Appliance &a) { NoFlashUpdate(a); PatchModel(a, "vexa_alpine_vx1817+"); },
            .args = {"-g", "-r", "/volume1"},
            .status = 12,
            .progress = "A:-12:",
            .syslog = {"fail to analyze smallupdate Unique"},
            .updateLog = {Failed(12)},
            .backupKept = true,
        },
        // Started with SIGCHLD ignored, the shell's child is reaped by the kernel and system() fails.
        {
            .name = "boot-loader script that system() cannot run",
            .setup = [](vxt::Appliance &a) { a.WriteFile(std::string(kPatchDir) + "/uboot_do_upd.sh", "exit 0\n"); },
            .args = {"-g"},
            .status = 19,
            .progress = "P:-19:",
            .syslog = {"==== Start flash update ====", "):Execute /bin/sh uboot_do_upd.sh Error",
                       "fail to check if the uboot update is needed", Failed(19)},
            .updateLog = {Failed(19)},
            .backupKept = true,
            .wrapper = {"/usr/bin/env", "--ignore-signal=CHLD"},
        },
    };
    for (const RunCase &c : cases) {
        SCOPED_TRACE(c.name);
        vxt::Appliance a;
        InstallSystem(a);
        c.setup(a);

        vxt::RunResult r;
        if (!c.wrapper.empty()) {
            const std::string updater = std::string(kPatchDir) + "/updater";
            a.InstallProgram(VXT_UPDATER_BINARY, updater);
            std::vector<std::string> argv = c.wrapper;
            argv.push_back(updater);
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            r = a.Run(argv);
        } else {
            r = c.argv0.empty() ? a.RunUpdater(c.args) : a.RunUpdater(c.args, c.argv0);
        }

        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(a.ReadFile(kProgress).starts_with(c.progress)) << "progress: " << a.ReadFile(kProgress);
        ExpectInOrder(a.SyslogLines(), c.syslog, "syslog");
        ExpectInOrder(SplitLines(a.ReadFile(kUpdateLog)), c.updateLog, "update log");
        EXPECT_EQ(a.Exists(std::string(kPatchDir) + "/b@ckup"), c.backupKept);
        if (c.status == 23) {
            EXPECT_NE(a.ReadFile(kMessage).find("extramsg=\"Please reboot the system and upgrade immediately.\""),
                      std::string::npos);
        }
    }
}

TEST(UpgradeRun, ProgramInTheRootDirectoryTakesTheRootAsPatchDirectory)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance a;
    InstallSystem(a);
    a.WriteFile("/noflashupdate", "");

    vxt::RunResult r = a.RunUpdater({"-g"}, "/updater");

    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(a.ReadFile(kProgress).starts_with("R:0:"));
    EXPECT_GE(FindLine(a.SyslogLines(), "==== Skip flash update ===="), 0);
}

TEST(UpgradeRun, UnreadableStartDirectoryFailsBeforeAnythingElse)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance a;
    InstallSystem(a);
    NoFlashUpdate(a);
    a.MakeDir("/start", 0);
    // A release call would fail here and say so: the run must not make it.
    a.SetSyscall405("errno:1");

    // Root keeps its permission override unless the capabilities are dropped.
    vxt::RunResult r = a.Run({"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--",
                              VXT_UPDATER_BINARY, "-g"},
                             {}, "/start");

    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(a.ReadFile(kProgress).starts_with("A:-1:"));
    ExpectInOrder(a.SyslogLines(), {"fail to open current directory. errno=13", Failed(1)}, "syslog");
    EXPECT_EQ(FindLine(a.SyslogLines(), "fail to malloc mtd driver buffer"), -1);
    EXPECT_NE(a.ReadFile(kUpdateLog).find(Failed(1)), std::string::npos);
}

TEST(UpgradeRun, BootLoaderScriptRunsInThePatchDirectoryAndItsStatusIsNotLookedAt)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance a;
    InstallSystem(a);
    a.WriteFile(std::string(kPatchDir) + "/uboot_do_upd.sh", "pwd > /tmp/uboot.ran\nexit 3\n");

    vxt::RunResult r = a.RunUpdater({"-g"});

    EXPECT_EQ(a.ReadFile("/tmp/uboot.ran"), std::string(kPatchDir) + "\n");
    // The run goes on to the FIS directory, which this appliance lacks.
    EXPECT_EQ(r.status, 18);
    EXPECT_EQ(FindLine(a.SyslogLines(), "fail to check if the uboot update is needed"), -1);
    EXPECT_EQ(FindLine(a.SyslogLines(), "Skip bootloader update"), -1);
}

TEST(UpgradeRun, EmmcModelWithoutItsBootPartitionStopsBeforeTheImages)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance a;
    InstallSystem(a);
    a.SetCapability("support_emmc_boot", "yes");
    for (const char *name : {"zImage", "rd.bin", "vendor"}) {
        a.WriteFile(std::string(kPatchDir) + "/" + name, std::string("new ") + name);
    }

    vxt::RunResult r = a.RunUpdater({"-g"});

    EXPECT_EQ(r.status, 19);
    EXPECT_TRUE(a.ReadFile(kProgress).starts_with("P:-19:")) << a.ReadFile(kProgress);
    ExpectInOrder(a.SyslogLines(), {"Fail to mount volume [/dev/sda4] on [/tmp/bootmnt]", Failed(19)}, "syslog");
    EXPECT_EQ(FindLine(a.SyslogLines(), "Fail to initialize patch info"), -1);
    EXPECT_FALSE(a.Exists("/tmp/bootmnt/zImage")) << "images copied into the bare mount point";
    EXPECT_TRUE(a.Exists(std::string(kPatchDir) + "/b@ckup"));
}

// bash runs a lone command in its own process, so a mount that a signal ends hands the run the
// status of a program ended by that signal: the boot partition is not mounted, and the images must
// not go into the bare mount point.
TEST(UpgradeRun, MountEndedByASignalIsNoMount)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance a;
    InstallSystem(a);
    a.SetCapability("support_emmc_boot", "yes");
    for (const char *name : {"zImage", "rd.bin", "vendor"}) {
        a.WriteFile(std::string(kPatchDir) + "/" + name, std::string("new ") + name);
    }
    a.Remove("/bin/sh");
    a.Symlink("/bin/bash", "/bin/sh");
    a.WriteFile("/bin/mount", "#!/bin/bash\necho called >> /tmp/mount-calls\nkill -KILL $$\n", 0755);

    vxt::RunResult r = a.RunUpdater({"-g"});

    EXPECT_EQ(a.ReadFile("/tmp/mount-calls"), "called\n") << "the stand-in ran";
    EXPECT_EQ(r.status, 19);
    EXPECT_TRUE(a.ReadFile(kProgress).starts_with("P:-19:")) << a.ReadFile(kProgress);
    ExpectInOrder(a.SyslogLines(), {"Fail to mount volume [/dev/sda4] on [/tmp/bootmnt]", Failed(19)}, "syslog");
    EXPECT_EQ(FindLine(a.SyslogLines(), "Fail to initialize patch info"), -1);
    const std::filesystem::path bootmnt = a.UpperPath("/tmp/bootmnt");
    EXPECT_TRUE(!std::filesystem::exists(bootmnt) || std::filesystem::is_empty(bootmnt))
        << "something was written under the bare mount point";
}

// Reads one file of an ext2 image without mounting it.
std::string ReadFromImage(const std::filesystem::path &image, const std::string &path)
{
    std::string command = "/usr/sbin/debugfs -R 'cat " + path + "' " + image.string() + " 2>/dev/null";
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

// A group update takes no backup of the boot images, so a failed install cannot put them back: its
// restore finds no copy of the kernel it wrote, writes nothing (a restore that deleted what it has
// no copy of would leave no kernel at all) and keeps the run's record, which tells the next run
// that the partition is not the set it was.
TEST(UpgradeRun, GroupUpdateKeepsBootImagesAfterAFailedEmmcInstall)
{
    VXT_REQUIRE_ROOT();
    char templ[] = "/tmp/bootpart.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::filesystem::path content = templ;
    for (const char *name : {"zImage", "rd.gz", "vendor"}) {
        std::ofstream(content / name) << "installed " << name;
    }
    std::ofstream(content / "checksum.vexa") << "";
    const std::filesystem::path image = vxt::Appliance::MakeExtImage("ext2", "8M", content);

    vxt::Appliance a;
    InstallEmmcUpdate(a, image);
    for (const char *name : {"zImage", "rd.bin", "vendor"}) {
        a.WriteFile(std::string(kPatchDir) + "/" + name, std::string("new ") + name);
    }
    // No line for "rd.gz": the install fails at its second image, after the first was copied.
    a.WriteFile(std::string(kPatchDir) + "/checksum.vexa", "1 9 zImage 0 0\n");

    vxt::RunResult r = a.RunUpdater({"-g"});

    EXPECT_EQ(r.status, 16);
    EXPECT_TRUE(a.ReadFile(kProgress).starts_with("P:-16:")) << a.ReadFile(kProgress);
    ExpectInOrder(a.SyslogLines(),
                  {"file [/tmp/bootmnt/zImage] process done.", "Fail to get checksum. [/bin/grep -i rd.gz",
                   "failed to install images",
                   "no backup in /tmp/vexab@ckup of [zImage], which do not read as before the update", Failed(16)},
                  "syslog");
    EXPECT_EQ(FindLine(a.SyslogLines(), "Restoring ["), -1);
    EXPECT_TRUE(a.Exists("/var/lib/updater/interrupted-boot"));
    EXPECT_EQ(ReadFromImage(image, "/zImage"), "new zImage");
    EXPECT_EQ(ReadFromImage(image, "/rd.gz"), "installed rd.gz");
    EXPECT_EQ(ReadFromImage(image, "/vendor"), "installed vendor");
    std::filesystem::remove_all(content);
}

// A group update on an eMMC model whose images install and verify: the boot partition holds the
// new images and the list rebuilt from the patch's lines; the run then stops at the FIS
// directory, which this appliance lacks, without touching the images again.
TEST(UpgradeRun, GroupUpdateInstallsAndVerifiesTheBootImages)
{
    VXT_REQUIRE_ROOT();
    char bootTempl[] = "/tmp/bootpart.XXXXXX";
    char patchTempl[] = "/tmp/bootpatch.XXXXXX";
    ASSERT_NE(mkdtemp(bootTempl), nullptr);
    ASSERT_NE(mkdtemp(patchTempl), nullptr);
    const std::filesystem::path content = bootTempl;
    const std::filesystem::path patch = patchTempl;
    for (const char *name : {"zImage", "rd.gz", "vendor"}) {
        std::ofstream(content / name) << "installed " << name << std::string(5000, name[0]);
    }
    std::ofstream(content / "checksum.vexa") << "";
    const std::filesystem::path image = vxt::Appliance::MakeExtImage("ext2", "8M", content);
    for (const char *name : {"zImage", "rd.bin", "vendor"}) {
        std::ofstream(patch / name) << "new " << name << std::string(7000, name[1]);
    }
    // The ramdisk goes in as "rd.bin" and is listed under the name the partition keeps, "rd.gz".
    const std::vector<vxt::CksumLine> lines{vxt::CksumLineMake(patch, "zImage"), vxt::CksumLineMake(content, "rd.gz"),
                                            vxt::CksumLineMake(patch, "vendor")};
    const std::string list = lines[0].Text() + lines[1].Text() + lines[2].Text();

    vxt::Appliance a;
    InstallEmmcUpdate(a, image);
    a.InstallProgram(VXT_CKSUM_STANDIN, "/usr/bin/cksum");
    for (const char *name : {"zImage", "rd.bin", "vendor"}) {
        std::ifstream in(patch / name, std::ios::binary);
        a.WriteFile(std::string(kPatchDir) + "/" + name, std::string(std::istreambuf_iterator<char>(in), {}));
    }
    a.WriteFile(std::string(kPatchDir) + "/checksum.vexa", list + "#Vexacksum 0 0 0\n");

    vxt::RunResult r = a.RunUpdater({"-g"});

    EXPECT_EQ(r.status, 18);
    EXPECT_TRUE(a.ReadFile(kProgress).starts_with("P:-18:")) << a.ReadFile(kProgress);
    ExpectInOrder(a.SyslogLines(),
                  {"The Emmc exist.", "file [/tmp/bootmnt/zImage] process done.",
                   "checksum file updated by [/bin/cp -f /tmp/checksum.vexa.tmp.",
                   "fail to get partition info", Failed(18)},
                  "syslog");
    EXPECT_EQ(FindLine(a.SyslogLines(), "failed to verify images"), -1);
    EXPECT_EQ(FindLine(a.SyslogLines(), "Restoring ["), -1);
    EXPECT_FALSE(a.Exists("/volume1/vexab@ckup")) << "a group update takes no backup";
    EXPECT_FALSE(a.Exists("/tmp/vexab@ckup")) << "a group update takes no backup";
    EXPECT_FALSE(a.Exists("/var/lib/updater/interrupted-boot")) << "the verified install left its record";
    std::ifstream newZ(patch / "zImage", std::ios::binary);
    EXPECT_TRUE(ReadFromImage(image, "/zImage") == std::string(std::istreambuf_iterator<char>(newZ), {}));
    EXPECT_EQ(ReadFromImage(image, "/checksum.vexa"), list);
    EXPECT_TRUE(ReadFromImage(image, "/rd.bin").starts_with("new rd.bin"));
    EXPECT_TRUE(ReadFromImage(image, "/rd.gz").starts_with("installed rd.gz"));
    std::filesystem::remove_all(content);
    std::filesystem::remove_all(patch);
}

// A group update on an eMMC model uses "/tmp" as its volume, where anyone may take the name
// "/tmp/vexab@ckup" first. It takes no backup there, and its verified install removes only the
// record in the root file system: a link planted there to the volume's backup directory, a
// directory of another user or of root's, and the backup of an earlier run on the volume, all stay
// as they are.
TEST(UpgradeRun, GroupUpdateLeavesWhatIsPlantedInTmpAsItIs)
{
    VXT_REQUIRE_ROOT();
    constexpr uid_t kUser = 1000;
    const std::string kNotes = "zImage 0123456789abcdef 0123456789abcdef fedcba9876543210\n";
    struct Case {
        const char *name;
        std::function<void(vxt::Appliance &)> plant;
    };
    const Case cases[] = {
        {"another user's link to the volume's backup directory",
         [](vxt::Appliance &a) {
             a.Symlink("/volume1/vexab@ckup", "/tmp/vexab@ckup");
             ASSERT_EQ(lchown(a.UpperPath("/tmp/vexab@ckup").c_str(), kUser, kUser), 0);
         }},
        {"another user's directory",
         [&](vxt::Appliance &a) {
             a.WriteFile("/tmp/vexab@ckup/interrupted", kNotes);
             ASSERT_EQ(chown(a.UpperPath("/tmp/vexab@ckup").c_str(), kUser, kUser), 0);
         }},
        {"root's own directory", [&](vxt::Appliance &a) { a.WriteFile("/tmp/vexab@ckup/interrupted", kNotes); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char bootTempl[] = "/tmp/bootpart.XXXXXX";
        ASSERT_NE(mkdtemp(bootTempl), nullptr);
        const std::filesystem::path content = bootTempl;
        for (const char *name : {"zImage", "rd.gz"}) {
            std::ofstream(content / name) << "installed " << name;
        }
        const std::filesystem::path image = vxt::Appliance::MakeExtImage("ext2", "8M", content);

        vxt::Appliance a;
        InstallEmmcUpdate(a, image);
        a.InstallProgram(VXT_CKSUM_STANDIN, "/usr/bin/cksum");
        a.WriteFile("/volume1/vexab@ckup/zImage", "zImage of an earlier run");
        c.plant(a);
        a.WriteFile(std::string(kPatchDir) + "/zImage", "new zImage");
        a.WriteFile(std::string(kPatchDir) + "/rd.bin", "new rd.bin");
        std::ofstream(content / "new zImage") << "new zImage";
        auto kernel = vxt::CksumLineMake(content, "new zImage");
        kernel.path = "zImage";
        // The ramdisk is listed under the name the partition keeps, "rd.gz".
        a.WriteFile(std::string(kPatchDir) + "/checksum.vexa",
                    kernel.Text() + vxt::CksumLineMake(content, "rd.gz").Text() + "#Vexacksum 0 0 0\n");

        vxt::RunResult r = a.RunUpdater({"-g"});

        EXPECT_EQ(r.status, 18);
        EXPECT_EQ(ReadFromImage(image, "/zImage"), "new zImage");
        EXPECT_EQ(FindLine(a.SyslogLines(), "failed to verify images"), -1);
        EXPECT_EQ(a.ReadFile("/volume1/vexab@ckup/zImage"), "zImage of an earlier run");
        EXPECT_FALSE(a.Exists("/volume1/vexab@ckup/interrupted"));
        if (std::string(c.name) == "another user's link to the volume's backup directory") {
            EXPECT_TRUE(std::filesystem::is_symlink(a.UpperPath("/tmp/vexab@ckup")));
        } else {
            EXPECT_EQ(a.ReadFile("/tmp/vexab@ckup/interrupted"), kNotes);
            EXPECT_FALSE(a.Exists("/tmp/vexab@ckup/zImage"));
        }
        std::filesystem::remove_all(content);
    }
}

// A power cut during an eMMC install (the updater killed while it copies the ramdisk) leaves the
// record on the root file system. The next run, of a patch that also replaces the vendor image,
// first puts back the set before the interrupted run, backs up afresh (the vendor image as well)
// and, when its verification fails, leaves the boot partition byte for byte as it was before the
// interrupted run. Both are small updates (-r), which verify against the partition's own list,
// here one no image matches.
TEST(UpgradeRun, EmmcRunAfterAnInterruptedOneRestoresThePartitionAsBeforeIt)
{
    VXT_REQUIRE_ROOT();
    char templ[] = "/tmp/bootpart.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    const std::filesystem::path content = templ;
    const std::vector<std::pair<std::string, std::string>> installed{
        {"zImage", "installed zImage" + std::string(6000, 'z')},
        {"rd.gz", "installed rd.gz" + std::string(4000, 'r')},
        {"vendor", "installed vendor"},
        {"checksum.vexa", "installed list\n"}};
    for (const auto &[name, data] : installed) {
        std::ofstream(content / name, std::ios::binary) << data;
    }
    const std::filesystem::path image = vxt::Appliance::MakeExtImage("ext2", "8M", content);

    vxt::Appliance a;
    InstallEmmcUpdate(a, image);
    a.InstallProgram(VXT_CKSUM_STANDIN, "/usr/bin/cksum");
    a.InstallProgram(VXT_CP_STANDIN, "/bin/cp");
    const auto writePatch = [&](const std::string &tag, bool vendor) {
        for (const char *name : {"zImage", "rd.bin", "vendor"}) {
            if (std::string(name) != "vendor" || vendor) {
                a.WriteFile(std::string(kPatchDir) + "/" + name, tag + " " + name + std::string(7000, name[1]));
            }
        }
    };

    // The first run backs up zImage, rd.gz and the list (copies 1 to 3); its install copies
    // zImage (4) and is cut copying rd.bin (5).
    writePatch("first", false);
    a.WriteFile("/var/lib/cp-standin/cut-at", "5");
    vxt::RunResult first = a.RunUpdater({"-r", "/volume1"});
    EXPECT_EQ(first.status, 128 + 9) << first.err;
    ASSERT_TRUE(a.Exists("/var/lib/updater/interrupted-boot"));
    EXPECT_TRUE(ReadFromImage(image, "/zImage").starts_with("first zImage"));

    a.Remove("/var/lib/cp-standin/cut-at");
    writePatch("second", true);
    vxt::RunResult second = a.RunUpdater({"-r", "/volume1"});

    EXPECT_EQ(second.status, 21);
    ExpectInOrder(a.SyslogLines(),
                  {"finishing it from /volume1/vexab@ckup", "the interrupted update of [/tmp/bootmnt] is finished",
                   "file [/tmp/bootmnt/vendor] process done.",
                   "failed to verify images", "Restoring [vendor]", Failed(21)},
                  "syslog");
    for (const auto &[name, data] : installed) {
        EXPECT_TRUE(ReadFromImage(image, "/" + name) == data) << name << " is not as before the first run";
    }
    EXPECT_EQ(ReadFromImage(image, "/rd.bin"), "") << "rd.bin, new to the partition, is still there";
    EXPECT_FALSE(a.Exists("/var/lib/updater/interrupted-boot"));
    std::filesystem::remove_all(content);
}

// A small update (-r) on an eMMC model: the images are backed up into "vexab@ckup" on the volume
// given to -r and installed without rebuilding the partition's list. A failed install puts the
// backed-up images back (16), and so does a verification against the kept list that fails (21);
// an install that verifies leaves the new images and the old list, and the run stops at the FIS
// directory, which this appliance lacks (18).
TEST(UpgradeRun, SmallUpdateOnEmmcBacksUpOnTheVolumeAndKeepsTheList)
{
    VXT_REQUIRE_ROOT();
    struct Case {
        const char *name;
        bool ramdiskTooLarge;      // the install fails at the ramdisk: it does not fit the partition
        bool listOfNewKernel;      // the partition's "checksum.vexa" describes the new kernel
        int status;
        std::vector<std::string> syslog;
    };
    const Case cases[] = {
        {"failed install restored from the backup", true, false, 16,
         {"file [/tmp/bootmnt/zImage] process done.", "fail to install patch.", "failed to install images",
          "Copying file [/volume1/vexab@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]", Failed(16)}},
        {"failed verification restored from the backup", false, false, 21,
         {"file [/tmp/bootmnt/vendor] process done.", "VEXABootVerifyPatch(", "failed to verify images",
          "Copying file [/volume1/vexab@ckup/vendor] as [/tmp/bootmnt/vendor], result[0]", Failed(21)}},
        {"verified install keeps the list", false, true, 18,
         {"file [/tmp/bootmnt/vendor] process done.", "fail to get partition info", Failed(18)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        char templ[] = "/tmp/bootpart.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        const std::filesystem::path content = templ;
        std::string list = "old list\n";
        if (c.listOfNewKernel) {
            std::ofstream(content / "zImage") << "new zImage";
            list = vxt::CksumLineMake(content, "zImage").Text();
        }
        for (const char *name : {"zImage", "rd.gz", "vendor"}) {
            std::ofstream(content / name) << "installed " << name;
        }
        std::ofstream(content / "checksum.vexa") << list;
        const std::filesystem::path image = vxt::Appliance::MakeExtImage("ext2", "8M", content);

        vxt::Appliance a;
        InstallEmmcUpdate(a, image);
        a.InstallProgram(VXT_CKSUM_STANDIN, "/usr/bin/cksum");
        for (const char *name : {"zImage", "rd.bin", "vendor"}) {
            if (c.ramdiskTooLarge && std::string(name) == "rd.bin") {
                a.WriteFile(std::string(kPatchDir) + "/rd.bin", "new rd.bin" + std::string(9 * 1024 * 1024, 'r'));
            } else {
                a.WriteFile(std::string(kPatchDir) + "/" + name, std::string("new ") + name);
            }
        }

        vxt::RunResult r = a.RunUpdater({"-r", "/volume1"});

        EXPECT_EQ(r.status, c.status);
        ExpectInOrder(a.SyslogLines(), c.syslog, "syslog");
        EXPECT_EQ(FindLine(a.SyslogLines(), "checksum generated by"), -1);
        EXPECT_EQ(FindLine(a.SyslogLines(), "checksum file updated by"), -1);
        // The backup outlives the run on the volume given to -r.
        EXPECT_EQ(a.ReadFile("/volume1/vexab@ckup/zImage"), "installed zImage");
        EXPECT_EQ(a.ReadFile("/volume1/vexab@ckup/rd.gz"), "installed rd.gz");
        EXPECT_EQ(a.ReadFile("/volume1/vexab@ckup/vendor"), "installed vendor");
        EXPECT_EQ(ReadFromImage(image, "/checksum.vexa"), list);
        EXPECT_EQ(ReadFromImage(image, "/rd.gz"), "installed rd.gz");
        if (c.status != 18) {
            EXPECT_EQ(ReadFromImage(image, "/zImage"), "installed zImage");
            EXPECT_EQ(ReadFromImage(image, "/vendor"), "installed vendor");
            // The partition held no "rd.bin" before the run (nothing read: no such file).
            EXPECT_EQ(ReadFromImage(image, "/rd.bin"), "");
        } else {
            EXPECT_EQ(ReadFromImage(image, "/zImage"), "new zImage");
            EXPECT_EQ(ReadFromImage(image, "/rd.bin"), "new rd.bin");
            EXPECT_EQ(ReadFromImage(image, "/vendor"), "new vendor");
        }
        std::filesystem::remove_all(content);
    }
}

}  // namespace

