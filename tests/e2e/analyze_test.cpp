// The real updater in a throwaway appliance: which patches the analysis of an upgrade run and
// the -d check let through, what each refusal tells the user, and that the disk's system is
// never left mounted on "/tmpRoot".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vxtesting/appliance.h"
#include "vxtesting/sfdisk_standin.h"
#include "vxtesting/test_data.h"

namespace {

namespace fs = std::filesystem;

// Files the updater leaves in the appliance: the progress record, the message meant for the user
// and the update log; RunUpdater reads each after the run.
constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kMessage[] = "/tmp/update.message";
constexpr char kUpdateLog[] = "/var/log/vexaupdate.log";
// Written by RunUpdater's wrapper script rather than by the updater, once the updater has exited.
constexpr char kTmpRootAfter[] = "/tmp/vxt-tmproot-after";

// A run whose analysis passed goes on to the flash update; the kernel refusing the MTD driver's
// buffer stops it there (23), before anything is written.
constexpr int kPassed = 23;
// The whole extramsg text of every run whose analysis passed.
constexpr char kRebootMessage[] = "Please reboot the system and upgrade immediately.";

// The status-16 text from the system-partition check, whether the partition is too small, its size
// unknown or the extract size too large to compare.
constexpr char kSystemTooSmall[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory "
    "default.";
// The status-20 text for unsupported enabled packages; their shown names follow it, joined by
// <br>.
constexpr char kPackagesHeader[] =
    "<span style=\"color:red\">The following installed packages are not supported in NVO 6.0. You must "
    "uninstall/disable the packages below before upgrading to NVO 6.0.</span><br><br>";

// The installed system by default, 6.1-7200 on model vexa_armada_x18; the disk's system starts
// from these values when a test sets System {}.
struct System {
    int major = 6;
    int minor = 1;
    int build = 7200;
    std::string product = "6.1";
    std::string unique = "vexa_armada_x18";
};

// By default one build newer on the same model, so an unchanged Scenario passes. extractKB is
// weighed against the system partition less 10240 KB, and twice packageKB against the free space
// of internal volumes.
struct Patch {
    int major = 6;
    int minor = 2;
    int build = 7300;
    std::string product = "6.2";
    std::string unique = "vexa_armada_x18";
    int64_t extractKB = 400000;
    int64_t packageKB = 1024;
};

struct Volume {
    std::string path;
    std::string size;
    bool readOnly = false;
};

// The defaults give a non-RAID upgrade in place that passes: one 64M volume, partition 1 of
// 4980480 sectors, partition 3 far enough in, and no network installation.
struct Scenario {
    System installed;
    Patch patch;
    bool patchVersion = true;                 // false: the patch directory has no "VERSION"
    std::string patchDir = "/volume1/upd@te";
    std::vector<Volume> volumes = {{"/volume1", "64M"}};
    std::vector<std::string> packages;        // enabled add-on packages
    bool raid = false;
    std::string md0Size = "64M";              // RAID: the system device "/dev/md0"; empty: none
    uint64_t sda1Sectors = 4980480;           // other models: partition 1 as "sfdisk" lists it
    uint64_t sda3Start = 9176832;
    bool sda1Listed = true;                   // false: "sfdisk" knows no partition 1
    bool sda3Listed = true;                   // false: "sfdisk" knows no partition 3
    bool network = false;                     // "/initrd" absent
    bool diskDevice = false;                  // the disk's system device exists
    std::optional<System> disk;               // the system on it; none: an empty file system
};

std::string Num(int64_t n)
{
    return std::to_string(n);
}

// Both the appliance's own VERSION and the disk image's use these keys. buildphase is always 0,
// and an empty product version changes how the update log prints the version.
std::vector<std::pair<std::string, std::string>> VersionKeys(const System &s)
{
    return {{"majorversion", Num(s.major)}, {"minorversion", Num(s.minor)}, {"buildphase", "0"},
            {"productversion", s.product}, {"buildnumber", Num(s.build)}};
}

// A host directory holding a system root's version files, for an ext image.
fs::path SystemTree(const System &s)
{
    // The pid plus a per-process counter keeps each tree apart, both between calls and between
    // test processes running at once.
    static int serial = 0;
    const fs::path dir = fs::temp_directory_path() / ("vxt-analyze-disk-" + Num(getpid()) + "-" + Num(++serial));
    fs::create_directories(dir / "etc.defaults");
    std::ofstream version(dir / "etc.defaults/VERSION");
    for (const auto &[key, value] : VersionKeys(s)) {
        version << key << "=\"" << value << "\"\n";
    }
    std::ofstream(dir / "etc.defaults/vexainfo.conf") << "unique=\"" << s.unique << "\"\n";
    // The caller must remove the directory; Prepare does so once the image exists.
    return dir;
}

void Prepare(vxt::Appliance &app, const Scenario &sc)
{
    app.SetVersionFile("/etc.defaults/VERSION", VersionKeys(sc.installed));
    app.SetCapability("unique", sc.installed.unique);
    app.SetCapability("support_emmc_boot", "no");
    app.SetCapability("supportraid", sc.raid ? "yes" : "no");
    for (const Volume &v : sc.volumes) {
        app.AddVolume(v.path, v.size, v.readOnly);
    }
    app.MakeDir(sc.patchDir);
    if (sc.patchVersion) {
        const Patch &p = sc.patch;
        app.SetVersionFile(sc.patchDir + "/VERSION", {{"unique", p.unique},
                                                      {"majorversion", Num(p.major)},
                                                      {"minorversion", Num(p.minor)},
                                                      {"buildphase", "0"},
                                                      {"productversion", p.product},
                                                      {"buildnumber", Num(p.build)},
                                                      {"extractsize", Num(p.extractKB)},
                                                      {"packageextractsize", Num(p.packageKB)},
                                                      {"indexdbextractsize", "100"},
                                                      {"vexahdpackimgextractsize", "100"}});
    }
    for (const std::string &name : sc.packages) {
        app.EnablePackage(name);
    }
    // On RAID models the disk's system device is "/dev/md0" itself.
    if (sc.raid && !sc.diskDevice && !sc.md0Size.empty()) {
        // Skipped when diskDevice is set, because the disk image below then takes the md0 name; an
        // empty md0Size leaves a RAID model with no /dev/md0.
        app.AddBlockDevice(vxt::Appliance::MakeExtImage("ext2", sc.md0Size), "md0");
    }
    if (!sc.raid) {
        app.InstallProgram(VXT_SFDISK_STANDIN, "/sbin/sfdisk");
        const std::string dir = vxt::kSfdiskStandinDir;
        app.MakeDir(dir);
        if (sc.sda1Listed) {
            // Partition 1 begins at sector 2048 with sda1Sectors sectors. Partition 3 begins at
            // sda3Start with a fixed 1000000 sectors, and only its start is varied by the tests.
            app.WriteFile(dir + "/sda-1",
                          vxt::SfdiskRow("/dev/sda1", 2048, sc.sda1Sectors, "fd", "Linux raid autodetect"));
        }
        if (sc.sda3Listed) {
            app.WriteFile(dir + "/sda-3",
                          vxt::SfdiskRow("/dev/sda3", sc.sda3Start, 1000000, "fd", "Linux raid autodetect"));
        }
    }
    app.SetNetworkInstall(sc.network);
    // The disk's system is sda1 on other models and md0 on RAID; without a System it is an empty
    // ext4 file system, with no version to read.
    if (sc.diskDevice) {
        fs::path image;
        if (sc.disk) {
            // The tree is needed only while the image is made.
            const struct TreeRemover {
                fs::path dir;
                ~TreeRemover()
                {
                    // The error_code overload keeps a failed removal from throwing out of the
                    // destructor.
                    std::error_code ec;
                    fs::remove_all(dir, ec);
                }
            } tree{SystemTree(*sc.disk)};
            // tree is destroyed, and its host directory removed, when this block ends, after the
            // image is made.
            image = vxt::Appliance::MakeExtImage("ext4", "32M", tree.dir);
        } else {
            image = vxt::Appliance::MakeExtImage("ext4", "32M");
        }
        app.AddBlockDevice(image, sc.raid ? "md0" : "sda1");
    }
    // Set alike for every scenario, so runs differ only in what the analysis sees.
    app.SetSyscall405("1=errno:16");
}

// Everything RunUpdater collects from one run, read before the appliance goes away; run carries
// the exit status, stderr as err, and the syslog lines.
struct Outcome {
    vxt::RunResult run;
    std::string progress;   // empty: no progress file
    std::string message;    // empty: no message file
    std::string updateLog;
    std::string tmpRootAfter;  // the mount-table lines for "/tmpRoot" once the updater ended
};

std::string ReadIfThere(const vxt::Appliance &app, const char *path)
{
    // An absent file and an empty one both give an empty string, which the empty-means-absent
    // notes on Outcome rely on.
    return app.Exists(path) ? app.ReadFile(path) : std::string();
}

// Runs the updater with argv[0] in the patch directory, then looks at the mount table of the
// same appliance before it goes away.
Outcome RunUpdater(vxt::Appliance &app, const Scenario &sc, const std::vector<std::string> &args)
{
    // $1 is the updater binary and $2 the name it runs under. exec -a in a subshell gives it that
    // argv[0] while the outer shell lives on to copy the /tmpRoot lines of /proc/mounts. rc
    // carries the updater's status out: a run ending 16 exits 16 after awk has written the
    // snapshot.
    const std::string script = std::string("u=$1; a0=$2; shift 2; (exec -a \"$a0\" \"$u\" \"$@\"); rc=$?; "
                                           "awk '$2 == \"/tmpRoot\"' /proc/mounts > ") +
                               kTmpRootAfter + "; exit $rc";
    // "run" fills $0 of the -c script, so VXT_UPDATER_BINARY becomes $1 and the path in the patch
    // directory becomes $2. The caller's arguments follow and are passed on by "$@" after shift 2.
    std::vector<std::string> argv = {"/bin/bash", "-c", script, "run", VXT_UPDATER_BINARY, sc.patchDir + "/updater"};
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome o;
    o.run = app.Run(argv);
    o.progress = ReadIfThere(app, kProgress);
    o.message = ReadIfThere(app, kMessage);
    o.updateLog = ReadIfThere(app, kUpdateLog);
    // A missing snapshot means the wrapper itself went wrong. It is reported, yet tmpRootAfter
    // then reads empty, as it would after a clean unmount.
    if (!app.Exists(kTmpRootAfter)) {
        ADD_FAILURE() << "the mount table was not read after the run";
    }
    o.tmpRootAfter = ReadIfThere(app, kTmpRootAfter);
    return o;
}

// Counts non-overlapping occurrences, each search starting past the previous match: Count("aaaa",
// "aa") is 2.
size_t Count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

// The message file holds this single line, and tests compare the whole file with it.
std::string MessageLine(const std::string &text)
{
    return "extramsg=\"" + text + "\"\n";
}

// One upgrade-run expectation: setup edits a default Scenario, and status is the exit code the
// updater must end with.
struct RunCase {
    const char *name;
    std::function<void(Scenario &)> setup;
    int status;
    std::string message;               // the "extramsg" text; empty: no message file
    std::vector<std::string> syslog;   // parts of lines that must be logged
    size_t upgradeLines;               // "Upgrade from version" lines in the update log
};

// An upgrade run: the analysis either stops it with its code in the exit status, the progress
// file and the update log, or lets it reach the flash update.
void ExpectUpgradeRun(const RunCase &c)
{
    SCOPED_TRACE(c.name);
    Scenario sc;
    c.setup(sc);
    vxt::Appliance app;
    Prepare(app, sc);
    const Outcome o = RunUpdater(app, sc, {});
    EXPECT_EQ(o.run.status, c.status) << o.run.err;
    // Keeps the progress text up to its second colon, searching from index 2 past the colon after
    // A: "A:-16:..." gives "A:-16:".
    EXPECT_EQ(o.progress.substr(0, o.progress.find(':', 2) + 1), "A:-" + Num(c.status) + ":");
    // Exactly one such line, also after a passed analysis, since the flash update then stops with
    // kPassed.
    EXPECT_EQ(Count(o.updateLog, "\tFailed to accomplish the update! (errno = " + Num(c.status) + ")\n"), 1u);
    EXPECT_EQ(Count(o.updateLog, "\tUpgrade from version "), c.upgradeLines);
    // A passed run shows the reboot message and logs no analysis failure. A refused run shows its
    // own message or none, and logs the analysis error with its code.
    if (c.status == kPassed) {
        EXPECT_EQ(o.message, MessageLine(kRebootMessage));
        EXPECT_FALSE(vxt::AnyLineHas(o.run.syslog, "fail to analyze"));
    } else {
        EXPECT_EQ(o.message, c.message.empty() ? std::string() : MessageLine(c.message));
        EXPECT_TRUE(vxt::AnyLineHas(o.run.syslog, "fail to analyze, error = " + Num(c.status)));
    }
    // Each fragment only has to occur in some syslog line, in any order.
    for (const std::string &line : c.syslog) {
        EXPECT_TRUE(vxt::AnyLineHas(o.run.syslog, line)) << "not logged: " << line;
    }
    // The unmount at the end says nothing on the terminal, where it would read as the reason.
    EXPECT_EQ(o.run.err.find("umount"), std::string::npos) << o.run.err;
    // Nothing may stay mounted on /tmpRoot, however the run ended.
    EXPECT_EQ(o.tmpRootAfter, "");
}

// The update-log line for the default System and Patch.
const char *const kUpgradeLine = "Upgrade from version 6.1.7200 to version 6.2.7300";

}  // namespace

TEST(Analyze, VersionsAndModel)
{
    VXT_REQUIRE_ROOT();
    // Codes seen here: 10 for a patch build not newer than the installed one, 13 for major version
    // 1 on either side, 20 for an origin too old (with the version to reach first), 12 for another
    // model, and 7 for a missing patch VERSION or a negative size.
    const RunCase cases[] = {
        {"newer build passes", [](Scenario &) {}, kPassed, "", {"orgBuildNumber = 7200, newBuildNumber=7300"}, 1},
        {"same build refused", [](Scenario &s) { s.patch.build = 7200; }, 10, "", {}, 0},
        {"older build refused", [](Scenario &s) { s.patch.build = 7100; }, 10, "", {}, 0},
        {"installed major 1", [](Scenario &s) { s.installed.major = 1; }, 13, "",
         {"orgMajorVersion=1, patch version: 6"}, 0},
        {"patch major 1", [](Scenario &s) { s.patch.major = 1; }, 13, "", {"orgMajorVersion=6, patch version: 1"},
         0},
        {"installed 5.2-5564", [](Scenario &s) { s.installed = {5, 2, 5564, "5.2"}; }, 20,
         "Please upgrade to NVO 5.2-5565 first.", {"orgNVOVersion=502"}, 0},
        {"installed 4.2 below 5565", [](Scenario &s) { s.installed = {4, 2, 3000, "4.2"}; }, 20,
         "Please upgrade to NVO 4.3 first.", {"orgNVOVersion=402"}, 0},
        {"installed 2.0 below 5565", [](Scenario &s) { s.installed = {2, 0, 1000, ""}; }, 20,
         "Please upgrade to NVO 2.1 first.", {"orgNVOVersion=200"}, 0},
        {"installed 5565 is new enough", [](Scenario &s) { s.installed.build = 5565; }, kPassed, "", {}, 1},
        {"models differ", [](Scenario &s) { s.patch.unique = "vexa_alpine_x18"; }, 12, "",
         {"Org Unique = [vexa_armada_x18], New Unique=[vexa_alpine_x18]"}, 1},
        {"models differ only in case", [](Scenario &s) { s.patch.unique = "VEXA_Armada_X18"; }, kPassed, "", {}, 1},
        {"no product version logs the numbers", [](Scenario &s) { s.installed.product = ""; }, kPassed, "",
         {}, 1},
        {"patch VERSION missing", [](Scenario &s) { s.patchVersion = false; }, 7, "", {}, 0},
        {"negative extract size", [](Scenario &s) { s.patch.extractKB = -4096; }, 7, "", {}, 0},
        {"negative package size", [](Scenario &s) { s.patch.packageKB = -1; }, 7, "", {}, 0},
    };
    // The upgrade-line counts show where the line is logged: after the version and origin checks
    // pass, but before the model check, which can still refuse. The logged orgNVOVersion is
    // major*100+minor, 502 for 5.2, and models that differ only in letter case match.
    for (const RunCase &c : cases) {
        ExpectUpgradeRun(c);
    }
}

TEST(Analyze, UpdateLogNamesBothVersions)
{
    VXT_REQUIRE_ROOT();
    for (const bool withProduct : {true, false}) {
        SCOPED_TRACE(withProduct ? "product version" : "no product version");
        Scenario sc;
        if (!withProduct) {
            sc.installed.product = "";
        }
        vxt::Appliance app;
        Prepare(app, sc);
        const Outcome o = RunUpdater(app, sc, {});
        EXPECT_EQ(o.run.status, kPassed);
        // Without a product version, the installed version prints as major.minor.buildphase.build:
        // 6.1, phase 0, build 7200 gives 6.1.0.7200, while the patch still prints as 6.2.7300.
        const std::string line = withProduct ? kUpgradeLine : "Upgrade from version 6.1.0.7200 to version 6.2.7300";
        EXPECT_EQ(Count(o.updateLog, "\t" + line + "\n"), 1u) << o.updateLog;
    }
}

TEST(Analyze, IncompatiblePackages)
{
    VXT_REQUIRE_ROOT();
    // Each pair is the package name enabled in the appliance and the name the message shows for
    // it, which often differs in spelling or case.
    const std::pair<const char *, const char *> table[] = {
        {"Symform", "Symform"},       {"IDrive", "iDrive"},
        {"xCloud", "xCloud"},         {"WonderBox", "WonderBox"},
        {"elephantdrive", "ElephantDrive"}, {"XunleiYuanCheng", "Xunlei"},
        {"Zarafa", "Zarafa"},         {"bittorrentsync", "BitTorrentSync"},
        {"CloudFleet", "CloudFleet"}, {"MinimServer", "MinimServer"},
        {"LoadBalancer", "LoadBalancer"}, {"Asterisk", "Asterisk"},
    };
    std::vector<RunCase> cases;
    for (const auto &[dir, shown] : table) {
        const std::string directory = dir;
        cases.push_back({dir, [directory](Scenario &s) { s.packages = {directory}; }, 20,
                         std::string(kPackagesHeader) + shown, {}, 0});
    }
    std::string all = kPackagesHeader;
    std::vector<std::string> every;
    for (const auto &[dir, shown] : table) {
        // every is still empty only on the first pass, so <br> goes between names and never before
        // the first.
        all += std::string(every.empty() ? "" : "<br>") + shown;
        every.push_back(dir);
    }
    // Enabled in reverse order: the text still follows the table.
    std::vector<std::string> reversed(every.rbegin(), every.rend());
    cases.push_back({"all twelve, in table order", [reversed](Scenario &s) { s.packages = reversed; }, 20, all, {}, 0});
    // Asterisk is enabled first, yet BitTorrentSync leads the text, as it does in the table; build
    // 5565 is new enough as an origin, so the packages alone cause the refusal.
    cases.push_back({"two at build 5565",
                     [](Scenario &s) {
                         s.installed.build = 5565;
                         s.packages = {"Asterisk", "bittorrentsync"};
                     },
                     20, std::string(kPackagesHeader) + "BitTorrentSync<br>Asterisk", {}, 0});
    // The package check applies up to installed build 7277 and is skipped from 7278 on.
    cases.push_back({"build 7277 still checked",
                     [](Scenario &s) {
                         s.installed.build = 7277;
                         s.packages = {"Zarafa"};
                     },
                     20, std::string(kPackagesHeader) + "Zarafa", {}, 0});
    cases.push_back({"build 7278 not checked",
                     [](Scenario &s) {
                         s.installed.build = 7278;
                         s.packages = {"Zarafa"};
                     },
                     kPassed, "", {}, 1});
    cases.push_back({"an unknown package does not count", [](Scenario &s) { s.packages = {"PhotoStation"}; },
                     kPassed, "", {}, 1});
    cases.push_back({"refused packages win over the build order",
                     [](Scenario &s) {
                         // Build 7000 is older than the installed 7200, which alone would give 10.
                         // Since 20 comes out, packages are checked before the build order.
                         s.patch.build = 7000;
                         s.packages = {"Symform"};
                     },
                     20, std::string(kPackagesHeader) + "Symform", {}, 0});
    for (const RunCase &c : cases) {
        ExpectUpgradeRun(c);
    }
}

TEST(Analyze, EnabledMarkerMustBeARegularFile)
{
    VXT_REQUIRE_ROOT();
    Scenario sc;
    vxt::Appliance app;
    Prepare(app, sc);
    // Zarafa's marker is a directory and does not count; Asterisk's is a symlink to a regular file
    // and does, so only Asterisk is named.
    app.MakeDir("/var/packages/Zarafa/enabled");
    app.WriteFile("/var/packages/Asterisk/INFO", "enabled");
    app.Symlink("INFO", "/var/packages/Asterisk/enabled");
    const Outcome o = RunUpdater(app, sc, {});
    EXPECT_EQ(o.run.status, 20);
    EXPECT_EQ(o.message, MessageLine(std::string(kPackagesHeader) + "Asterisk"));
}

TEST(Analyze, SystemPartitionSpace)
{
    VXT_REQUIRE_ROOT();
    // 4980480 sectors: 2490240 KB, of which 10240 KB must stay free.
    const RunCase cases[] = {
        {"partition exactly large enough", [](Scenario &s) { s.patch.extractKB = 2490240 - 10240; }, kPassed, "", {},
         1},
        {"partition one KB too small", [](Scenario &s) { s.patch.extractKB = 2490240 - 10240 + 1; }, 16,
         kSystemTooSmall, {"System Partition is not sufficient. (2490240 < 2490241)"}, 0},
        {"resizable partition counts 361431 KB",
         [](Scenario &s) {
             // Partition 1 is only 265041 KB here (530082 sectors of 512 bytes), but with
             // partition 3 starting at 1333332 the check counts 361431 KB. The next case shrinks
             // partition 1 to 273042 sectors, and the count stays the same.
             s.sda1Sectors = 530082;
             s.sda3Start = 1333332;
             s.patch.extractKB = 361431 - 10240;
         },
         kPassed, "", {}, 1},
        {"resizable partition, one KB more",
         [](Scenario &s) {
             s.sda1Sectors = 273042;
             s.sda3Start = 1333332;
             s.patch.extractKB = 361431 - 10240 + 1;
         },
         16, kSystemTooSmall, {"System Partition is not sufficient. (361431 < 361432)"}, 0},
        {"partition 3 too far in: measured as it is",
         [](Scenario &s) {
             s.sda1Sectors = 530082;
             // One sector earlier, partition 3 makes partition 1 not resizable, and its own 265041
             // KB is measured; the same happens when partition 3 is not listed.
             s.sda3Start = 1333331;
             s.patch.extractKB = 265041 - 10240 + 1;
         },
         16, kSystemTooSmall,
         {"System Partition is not resizeable. (1333331)", "System Partition is not sufficient. (265041 < 265042)"},
         0},
        {"partition 3 unknown: measured as it is",
         [](Scenario &s) {
             s.sda1Sectors = 530082;
             s.sda3Listed = false;
             s.patch.extractKB = 265041 - 10240 + 1;
         },
         16, kSystemTooSmall,
         {"RCPartitionConfigs(/dev/sda3) failed", "System Partition is not sufficient. (265041 < 265042)"}, 0},
        {"partition size unknown", [](Scenario &s) { s.sda1Listed = false; }, 16, kSystemTooSmall, {"RCPartitionConfigs(/dev/sda1) failed"}, 0},
        {"extract size that would overflow", [](Scenario &s) { s.patch.extractKB = INT64_MAX - 100; }, 16,
         kSystemTooSmall, {"System Partition is not sufficient."}, 0},
        // RAID: the size of "/dev/md0", 64 MiB = 65536 KB.
        {"RAID exactly large enough",
         [](Scenario &s) {
             s.raid = true;
             // 65536 - 10240 = 55296 KB of extract still passes on RAID.
             s.patch.extractKB = 65536 - 10240;
         },
         kPassed, "", {}, 1},
        {"RAID one KB too small",
         [](Scenario &s) {
             s.raid = true;
             s.patch.extractKB = 65536 - 10240 + 1;
         },
         16, kSystemTooSmall, {"System Partition is not sufficient. (65536 < 65537)"}, 0},
    };
    // The overflow case sets an extract size near INT64_MAX; it must still be refused, and its
    // expected log text leaves out the numbers.
    for (const RunCase &c : cases) {
        ExpectUpgradeRun(c);
    }
}

TEST(Analyze, RaidDeviceSizeUnknown)
{
    VXT_REQUIRE_ROOT();
    // With md0Size empty, a RAID model has no /dev/md0, so opening it fails.
    ExpectUpgradeRun({"no /dev/md0",
                      [](Scenario &s) {
                          s.raid = true;
                          s.md0Size = "";
                      },
                      16, kSystemTooSmall, {"Failed to open [/dev/md0]"}, 0});
    // A plain file opens but has no block-device size.
    Scenario sc;
    sc.raid = true;
    sc.md0Size = "";
    vxt::Appliance app;
    Prepare(app, sc);
    // A 4096-byte host file is bound over /dev/md0; it is named by pid so that test processes
    // running at once do not collide.
    const fs::path plain = fs::temp_directory_path() / ("vxt-analyze-md0-" + Num(getpid()));
    std::ofstream(plain) << std::string(4096, 'x');
    app.Bind(plain, "/dev/md0");
    const Outcome o = RunUpdater(app, sc, {});
    EXPECT_EQ(o.run.status, 16) << o.run.err;
    EXPECT_EQ(o.message, MessageLine(kSystemTooSmall));
    EXPECT_TRUE(vxt::AnyLineHas(o.run.syslog, "Failed to ioctl get size [BLKGETSIZE64]"));
    // EXPECT failures above do not return, so the file is removed after them too.
    fs::remove(plain);
}

TEST(Analyze, PackageSpaceOnInternalVolumes)
{
    VXT_REQUIRE_ROOT();
    // The patch lies outside the volumes, so an empty 16 MiB volume has exactly 16384 KB free.
    const auto base = [](Scenario &s) {
        s.patchDir = "/upd@te";
        s.volumes = {{"/volume1", "16M"}};
    };
    const std::string insufficient =
        "Insufficient capacity for update. Please make sure the volume has at least 17.00 MB available.";
    // The need is twice packageKB and must stay below a volume's free space: 8191 gives 16382 <
    // 16384 and passes, while 8192 gives 16384, equal, and fails. Only writable internal /volumeN
    // volumes count, and with none of them the check passes.
    const RunCase cases[] = {
        {"one KB more free than needed",
         [&](Scenario &s) {
             base(s);
             s.patch.packageKB = 8191;  // needs 16382 KB
         },
         kPassed, "", {"[CheckPackageSize] Find [1] internal volume, external volume count= [0]",
                       "CheckPackageSize, err=0"}, 1},
        {"free space equal to the need",
         [&](Scenario &s) {
             base(s);
             s.patch.packageKB = 8192;  // needs 16384 KB
         },
         16, insufficient, {"[CheckPackageSize] Find [1] internal volume, external volume count= [0]",
                            "CheckPackageSize, err=-1"}, 1},
        {"first volume full, second has room",
         [&](Scenario &s) {
             base(s);
             // One internal volume with room is enough, even after a full one.
             s.volumes = {{"/volume1", "16M"}, {"/volume2", "64M"}};
             s.patch.packageKB = 8192;
         },
         kPassed, "", {"[CheckPackageSize] Find [2] internal volume, external volume count= [0]"}, 1},
        {"only external volumes",
         [&](Scenario &s) {
             base(s);
             s.volumes = {{"/volumeUSB1/usbshare", "16M"}};
             s.patch.packageKB = 8192;
         },
         kPassed, "", {"CheckPackageSize, err=0"}, 1},
        {"no volume mounted",
         [&](Scenario &s) {
             base(s);
             s.volumes = {};
             s.patch.packageKB = 8192;
         },
         kPassed, "", {"CheckPackageSize, err=0"}, 1},
        {"the only internal volume read-only",
         [&](Scenario &s) {
             base(s);
             s.volumes = {{"/volume1", "16M", true}};
             s.patch.packageKB = 8192;
         },
         kPassed, "", {"CheckPackageSize, err=0"}, 1},
        {"USB volume before a full internal one",
         [&](Scenario &s) {
             base(s);
             // The 64M USB volume is ignored, so the full internal one decides.
             s.volumes = {{"/volumeUSB1/usbshare", "64M"}, {"/volume1", "16M"}};
             s.patch.packageKB = 8192;
         },
         16, insufficient, {"CheckPackageSize, err=-1"}, 1},
        {"installed build 7278 is not checked",
         [&](Scenario &s) {
             base(s);
             // From installed build 7278 on, the package-space check is skipped, like the
             // package-name check.
             s.installed.build = 7278;
             s.patch.packageKB = 8192;
         },
         kPassed, "", {}, 1},
        {"package size near the largest a VERSION holds",
         [&](Scenario &s) {
             base(s);
             // Twice this size is beyond int64; the run must still be refused, not let through.
             s.patch.packageKB = INT64_MAX;
         },
         16, "Insufficient capacity for update. Please make sure the volume has at least 18014398509481984.00 MB "
             "available.",
         {"CheckPackageSize, err=-1"}, 1},
    };
    // Every case logs one upgrade line, because the package-space check comes after it, pass or
    // fail.
    for (const RunCase &c : cases) {
        ExpectUpgradeRun(c);
    }
}

TEST(Analyze, NetworkInstallationChecksTheDisk)
{
    VXT_REQUIRE_ROOT();
    // A network installation with a readable disk system, 6.1-7200 by default. The installer's own
    // version and the disk's are both checked, and a pass logs one upgrade line for each, hence 2.
    const auto network = [](Scenario &s) {
        s.network = true;
        s.diskDevice = true;
        s.disk = System {};
    };
    const RunCase cases[] = {
        {"disk system eligible",
         network, kPassed, "", {}, 2},
        {"disk system at the patch build",
         [&](Scenario &s) {
             network(s);
             s.disk->build = 7300;
         },
         kPassed, "", {}, 2},
        {"disk system newer than the patch",
         [&](Scenario &s) {
             network(s);
             // 7400 is above the patch's 7300, so the run is refused with 10 after the installer's
             // line, leaving one line.
             s.disk->build = 7400;
         },
         10, "", {"orgBuildNumber = 7400, newBuildNumber=7300"}, 1},
        {"disk system major 1",
         [&](Scenario &s) {
             network(s);
             s.disk->major = 1;
         },
         13, "", {}, 1},
        {"disk system unreadable passes",
         [&](Scenario &s) {
             network(s);
             // An empty disk file system gives no version, and the run passes on the installer's
             // line alone.
             s.disk.reset();
         },
         kPassed, "", {}, 1},
        {"no disk system device",
         [&](Scenario &s) {
             network(s);
             // Mounting fails with 5; the forced unmount that follows still runs, and its
             // complaint goes to the syslog, not the terminal.
             s.diskDevice = false;
         },
         5, "",
         {"fail to mount root partition at /tmpRoot", "mount root partition failed. devPath=/dev/sda1",
          "umount.cpp:", "/bin/umount -f /tmpRoot: umount: /tmpRoot: "},
         1},
        {"RAID disk system newer than the patch",
         [&](Scenario &s) {
             network(s);
             s.raid = true;
             s.patch.extractKB = 1000;  // "/dev/md0" is the 32 MiB disk here
             s.disk->build = 7400;
         },
         10, "", {}, 1},
        // The origin and package checks are for upgrades in place only.
        {"old installer system with packages",
         [&](Scenario &s) {
             network(s);
             // In place, a 5.0-4000 origin would give 20, and so would Symform.
             s.installed = {5, 0, 4000, "5.0"};
             s.packages = {"Symform"};
         },
         kPassed, "", {}, 2},
        {"installer at the patch build passes",
         [&](Scenario &s) {
             network(s);
             // In a network installation the same build passes, whereas in place it gives 10; one
             // build newer is refused before any line is logged.
             s.installed.build = 7300;
         },
         kPassed, "", {}, 2},
        {"installer newer than the patch",
         [&](Scenario &s) {
             network(s);
             s.installed.build = 7301;
         },
         10, "", {}, 0},
        {"patch VERSION missing",
         [&](Scenario &s) {
             network(s);
             s.patchVersion = false;
         },
         7, "", {}, 0},
    };
    for (const RunCase &c : cases) {
        ExpectUpgradeRun(c);
    }
}

TEST(Analyze, NetworkInstallationReplacesAStaleMount)
{
    VXT_REQUIRE_ROOT();
    // Something else is mounted on "/tmpRoot" when the run starts: the disk's system is mounted
    // over it, checked, and unmounted again.
    Scenario sc;
    sc.network = true;
    sc.diskDevice = true;
    sc.disk = System {};
    sc.disk->build = 7400;
    // A volume already on /tmpRoot stands for the stale mount. Afterwards it must be on top again,
    // shown as tmpfs in the snapshot, with no /dev/sda1 left there.
    sc.volumes.push_back({"/tmpRoot", "8M"});
    vxt::Appliance app;
    Prepare(app, sc);
    const Outcome o = RunUpdater(app, sc, {});
    EXPECT_EQ(o.run.status, 10);
    EXPECT_NE(o.tmpRootAfter.find("tmpfs"), std::string::npos) << o.tmpRootAfter;
    EXPECT_EQ(o.tmpRootAfter.find("/dev/sda1"), std::string::npos) << o.tmpRootAfter;
}

TEST(DiskCheck, VersionOfTheSystemOnTheDisk)
{
    VXT_REQUIRE_ROOT();
    struct Case {
        const char *name;
        std::function<void(Scenario &)> setup;
        int status;
        std::string upgradeLine;  // the one line in the update log; empty: none
        std::vector<std::string> syslog;
    };
    const auto disk = [](Scenario &s) {
        s.network = true;
        s.diskDevice = true;
        s.disk = System {};
    };
    // -d checks only the disk's system: 0 when eligible, 255 outside a network installation, and
    // otherwise the analysis codes. Its one update-log line names the disk's version, not the
    // installer's, and the model is not compared.
    const Case cases[] = {
        {"outside a network installation",
         [](Scenario &s) { s.diskDevice = true; s.disk = System {}; }, 255, "",
         {"Bad parameters: is network install: 0"}},
        {"eligible", disk, 0, kUpgradeLine, {}},
        {"same build on the disk", [&](Scenario &s) { disk(s); s.disk->build = 7300; }, 0,
         "Upgrade from version 6.1.7300 to version 6.2.7300", {}},
        {"disk system newer", [&](Scenario &s) { disk(s); s.disk->build = 7400; }, 10, "", {}},
        {"disk system major 1", [&](Scenario &s) { disk(s); s.disk->major = 1; }, 13, "", {}},
        // No origin or package check on a disk being installed.
        {"old disk system with packages",
         [&](Scenario &s) {
             disk(s);
             // A 4.2-3000 origin with Symform would give 20 in place; here the log simply names
             // 4.2.3000.
             s.disk = System {4, 2, 3000, "4.2"};
             s.packages = {"Symform"};
         },
         0, "Upgrade from version 4.2.3000 to version 6.2.7300", {}},
        {"model of the disk not compared", [&](Scenario &s) { disk(s); s.disk->unique = "other_model"; }, 0, kUpgradeLine,
         {}},
        {"disk system unreadable", [&](Scenario &s) { disk(s); s.disk.reset(); }, 0, "", {}},
        {"no disk system device", [&](Scenario &s) { disk(s); s.diskDevice = false; }, 5, "",
         {"fail to mount root partition at /tmpRoot", "/bin/umount -f /tmpRoot: umount: /tmpRoot: "}},
        {"patch VERSION missing", [&](Scenario &s) { disk(s); s.patchVersion = false; }, 7, "", {}},
        {"RAID disk system",
         [&](Scenario &s) {
             disk(s);
             s.raid = true;
         },
         0, kUpgradeLine, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Scenario sc;
        c.setup(sc);
        vxt::Appliance app;
        Prepare(app, sc);
        // The patch directory follows -d, besides being the directory of argv[0].
        const Outcome o = RunUpdater(app, sc, {"-d", sc.patchDir});
        EXPECT_EQ(o.run.status, c.status) << o.run.err;
        EXPECT_EQ(o.progress, "");  // -d writes no progress
        EXPECT_EQ(o.message, "");   // nor a message
        // An empty upgradeLine means no such line at all; otherwise there is exactly one, and it
        // must be that line.
        EXPECT_EQ(Count(o.updateLog, "\tUpgrade from version "), c.upgradeLine.empty() ? 0u : 1u) << o.updateLog;
        if (!c.upgradeLine.empty()) {
            EXPECT_EQ(Count(o.updateLog, "\t" + c.upgradeLine + "\n"), 1u) << o.updateLog;
        }
        // The failure line that every upgrade run writes never appears with -d.
        EXPECT_EQ(Count(o.updateLog, "Failed to accomplish the update!"), 0u);
        for (const std::string &line : c.syslog) {
            EXPECT_TRUE(vxt::AnyLineHas(o.run.syslog, line)) << "not logged: " << line;
        }
        // As in upgrade runs, the unmount stays off the terminal and /tmpRoot ends unmounted.
        EXPECT_EQ(o.run.err.find("umount"), std::string::npos) << o.run.err;
        EXPECT_EQ(o.tmpRootAfter, "");
    }
}

TEST(DiskCheck, PatchDirectoryWithShellCharacters)
{
    VXT_REQUIRE_ROOT();
    // The directory named on the command line reaches no shell.
    Scenario sc;
    sc.network = true;
    sc.diskDevice = true;
    sc.disk = System {};
    // The name holds a space and a semicolon. The test looks for x both in / and in /volume1, and
    // the check must still pass with the directory read under its full name.
    sc.patchDir = "/volume1/a b;touch x";
    vxt::Appliance app;
    Prepare(app, sc);
    const Outcome o = RunUpdater(app, sc, {"-d", sc.patchDir});
    EXPECT_EQ(o.run.status, 0) << o.run.err;
    EXPECT_FALSE(app.Exists("/x"));
    EXPECT_FALSE(app.Exists("/volume1/x"));
    EXPECT_EQ(o.tmpRootAfter, "");
}
