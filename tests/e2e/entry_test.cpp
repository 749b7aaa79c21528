// The real updater binary in a throwaway appliance: start lines, usage, rejected options and
// the mode dispatch on "/initrd".
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "vxtesting/appliance.h"
#include "vxtesting/sfdisk_standin.h"

namespace {

// The progress record starts with a letter and a signed code, such as "A:-21:" followed by six
// spaces for an option error or "R:0:" for a finished run, and the tests match on that prefix.
constexpr const char *kProgress = "/tmp/update.progress";
constexpr const char *kUpdateLog = "/var/log/vexaupdate.log";

// Lines shorter than the suffix are skipped before the subtraction, so the unsigned offset cannot
// wrap. An end match is used because syslog lines carry a prefix ahead of the updater's message.
bool AnyLineEndsWith(const std::vector<std::string> &lines, const std::string &suffix)
{
    for (const std::string &line : lines) {
        if (line.size() >= suffix.size() && line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
            return true;
        }
    }
    return false;
}

// Used where the message's tail varies, such as an errno text after the path.
bool AnyLineContains(const std::vector<std::string> &lines, const std::string &part)
{
    for (const std::string &line : lines) {
        if (line.find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Only the model capability and version file are set, with no volume or patch directory, so any
// run that gets past option parsing has little to work on.
void DescribeModel(vxt::Appliance &app)
{
    app.SetCapability("unique", "vexa_armada_x18");
    app.SetVersionFile("/etc.defaults/VERSION", {{"majorversion", "5"},
                                                  {"minorversion", "2"},
                                                  {"buildphase", "0"},
                                                  {"productversion", "5.2"},
                                                  {"buildnumber", "7321"}});
}

}  // namespace

TEST(Entry, HelpPrintsUsageAndLogsTheStart)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance app;
    DescribeModel(app);
    // The refused "-f x" after -h checks that -h stops option reading before -f is reached.
    const vxt::RunResult r = app.RunUpdater({"-h", "-f", "x"});
    EXPECT_EQ(r.status, 0);
    const char *usage[] = {
        "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]\n",
        " -g: for group update\n",
        " -v: specify an avaible volume for upgrade task.\n",
        " -x: decompress hda1.tgz to VexaUpgrade.tar, default to mv hda1.tgz to VexaUpgrade.tar.gz\n",
        " -d: specify an upd@ter path and check version of system on disk.\n",
        " -a: check the recover patch is available or not.\n",
        " -k: execute pre/post hook\n",
    };
    std::string expected;
    for (const char *line : usage) {
        expected += line;
    }
    // A banner line comes first, then the seven usage lines.
    ASSERT_GT(r.out.size(), expected.size());
    // Only the tail is compared, so the banner's wording is not pinned.
    EXPECT_EQ(r.out.substr(r.out.size() - expected.size()), expected);
    // Eight newlines are one banner line plus the seven usage lines, so the banner must be exactly
    // one line.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 8);
    EXPECT_TRUE(AnyLineEndsWith(r.syslog, " Start of the updater..."));
    EXPECT_FALSE(AnyLineContains(r.syslog, "invalid option"));  // options after -h are not read
    // The update log gets its start line even for -h, but no progress file is written.
    EXPECT_NE(app.ReadFile(kUpdateLog).find("\tStart of the update...\n"), std::string::npos);
    EXPECT_FALSE(app.Exists(kProgress));
}

TEST(Entry, RejectedOptions)
{
    VXT_REQUIRE_ROOT();
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string argv0;
        std::string logged;  // end of the system log line
    };
    // "/volume1/" plus 40 letters is 49 characters, past the 31-character limit of -v, -r, -d and
    // -a.
    const std::string longPath = "/volume1/" + std::string(40, 'v');
    // 9 + 1100 + 8 = 1117 characters, past the 1023 allowed for the program path that -p reads.
    const std::string longArgv0 = "/volume1/" + std::string(1100, 'u') + "/updater";
    const Case cases[] = {
        {"-b is refused", {"-b", "x"}, "", "updater: invalid option [b]"},
        {"-f is refused", {"-f", "x"}, "", "updater: invalid option [f]"},
        {"unknown letter", {"-q"}, "", "updater: invalid option [?]"},
        {"missing argument", {"-v"}, "", "updater: invalid option [?]"},
        {"-k with another word", {"-k", "middle"}, "", "updater: invalid option for -k [pre/post]"},
        {"-k with an upper-case word", {"-k", "PRE"}, "", "updater: invalid option for -k [pre/post]"},
        {"over-long -v", {"-v", longPath}, "", "updater: argument of -v is too long (at most 31 characters)"},
        {"over-long -r", {"-r", longPath}, "", "updater: argument of -r is too long (at most 31 characters)"},
        {"over-long -d", {"-d", longPath}, "", "updater: argument of -d is too long (at most 31 characters)"},
        {"over-long -a", {"-a", longPath}, "", "updater: argument of -a is too long (at most 31 characters)"},
        {"over-long updater path under -p", {"-p"}, longArgv0,
         "updater: program path of -p is too long (at most 1023 characters)"},
        {"bad option after good ones", {"-x", "-s", "-v", "/volume2", "-b", "y"}, "", "updater: invalid option [b]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vxt::Appliance app;
        DescribeModel(app);
        // An empty argv0 lets RunUpdater choose its own program path.
        const vxt::RunResult r = c.argv0.empty() ? app.RunUpdater(c.args) : app.RunUpdater(c.args, c.argv0);
        EXPECT_EQ(r.status, 255);
        // Every rejection leaves exactly this 12-character record and exit status 255, whichever
        // option failed.
        EXPECT_EQ(app.ReadFile(kProgress), "A:-21:      ");
        EXPECT_TRUE(AnyLineEndsWith(r.syslog, c.logged));
        // In the too-long cases the option letter itself was accepted, so no "invalid option" line
        // may appear.
        if (c.logged.find("too long") != std::string::npos) {
            EXPECT_FALSE(AnyLineContains(r.syslog, "invalid option"));  // the option itself is valid
        }
        EXPECT_NE(app.ReadFile(kUpdateLog).find("\tStart of the update...\n"), std::string::npos);
    }
}

TEST(Entry, ProgressIsRewrittenInPlace)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance app;
    DescribeModel(app);
    // The old record is the same 12 characters long as the new one, followed by extra text.
    app.WriteFile(kProgress, "C:100:      \nleft over from before");
    const vxt::RunResult r = app.RunUpdater({"-k", "sideways"});
    EXPECT_EQ(r.status, 255);
    // The file is not truncated: the new record overwrites the first 12 bytes and the old tail
    // stays.
    EXPECT_EQ(app.ReadFile(kProgress), "A:-21:      \nleft over from before");
}

TEST(Entry, UpdateLogKeepsEveryInvocation)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance app;
    DescribeModel(app);
    // An earlier line at the start shows the log is appended to, not replaced.
    app.WriteFile(kUpdateLog, "2020/01/01 00:00:00\tolder line\n");
    app.RunUpdater({"-h"});
    app.RunUpdater({"-b", "x"});
    const std::string log = app.ReadFile(kUpdateLog);
    // rfind at position 0 returning 0 is a starts-with test.
    EXPECT_EQ(log.rfind("2020/01/01 00:00:00\tolder line\n", 0), 0u);
    size_t starts = 0;
    // Searching again from at + 1 counts each occurrence once.
    for (size_t at = log.find("\tStart of the update...\n"); at != std::string::npos;
         at = log.find("\tStart of the update...\n", at + 1)) {
        ++starts;
    }
    // One start line for -h and one for the rejected -b.
    EXPECT_EQ(starts, 2u);
}

TEST(Entry, DiskCheckOutsideNetworkInstallMountsNothing)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance app;
    DescribeModel(app);
    app.SetNetworkInstall(false);
    app.MakeDir("/volume1/upd@te");
    const vxt::RunResult r = app.RunUpdater({"-d", "/volume1/upd@te"});
    EXPECT_EQ(r.status, 255);
    // -d is only served in a network install. Otherwise it ends with 255 before /tmpRoot is made
    // or a progress record is written.
    EXPECT_TRUE(AnyLineEndsWith(r.syslog, "Bad parameters: is network install: 0"));
    EXPECT_FALSE(app.Exists("/tmpRoot"));
    EXPECT_FALSE(app.Exists(kProgress));
}

// In a network installation -p and -k are not served: the invocation runs an upgrade, so it
// ends exactly as the same invocation without them does.
TEST(Entry, PreCheckAndHooksRunAnUpgradeInANetworkInstall)
{
    VXT_REQUIRE_ROOT();
    auto run = [](const std::vector<std::string> &args) {
        vxt::Appliance app;
        DescribeModel(app);
        app.SetNetworkInstall(true);
        app.MakeDir("/volume1/upd@te");
        vxt::RunResult r = app.RunUpdater(args);
        const std::string progress = app.Exists(kProgress) ? app.ReadFile(kProgress) : "<none>";
        const bool reason = app.Exists("/tmp/customized_reason");
        return std::tuple{r.status, progress, reason};
    };
    // The baseline is the same appliance run with no options.
    const auto upgrade = run({});
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-p"}, {"-k", "pre"}, {"-k", "post"}}) {
        // The trace label is the option and its word, e.g. "-k pre".
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const auto r = run(args);
        EXPECT_EQ(std::get<0>(r), std::get<0>(upgrade));
        EXPECT_EQ(std::get<1>(r), std::get<1>(upgrade));
        EXPECT_FALSE(std::get<2>(r));
    }
}

TEST(Entry, NetworkInstallRunsTheNcqScript)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance app;
    DescribeModel(app);
    app.SetNetworkInstall(true);
    // Mode 0755 lets the updater execute the script, and its marker file proves it ran.
    app.WriteFile("/usr/vexa/etc/rc.d/J30DisableNCQ.sh", "#!/bin/sh\necho ran > /tmp/ncq-ran\nexit 0\n", 0755);
    const vxt::RunResult r = app.RunUpdater({"-d", "/volume1/upd@te"});
    EXPECT_EQ(app.ReadFile("/tmp/ncq-ran"), "ran\n");
    // The done line is logged after the script's success; the next test shows a non-zero exit
    // leaves none.
    EXPECT_TRUE(AnyLineEndsWith(r.syslog, " Disable NCQ done"));
}

TEST(Entry, FailingNcqScriptIsSilent)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance app;
    DescribeModel(app);
    app.SetNetworkInstall(true);
    app.WriteFile("/usr/vexa/etc/rc.d/J30DisableNCQ.sh", "#!/bin/sh\nexit 4\n", 0755);
    const vxt::RunResult r = app.RunUpdater({"-d", "/volume1/upd@te"});
    // Only the missing done line is checked, so neither the run's status nor any error line is
    // pinned here.
    EXPECT_FALSE(AnyLineContains(r.syslog, "Disable NCQ done"));
}

// Options apply in the order given: on an eMMC model -g moves the upgrade volume to /tmp, and a
// later -v, -r or -g wins. A bare program name shows the volume in the patch directory it uses.
TEST(Entry, LaterOptionSetsTheUpgradeVolume)
{
    VXT_REQUIRE_ROOT();
    struct Case {
        const char *name;
        bool emmc;
        std::vector<std::string> args;
        const char *patchDir;
    };
    const Case cases[] = {
        {"-v then -g on eMMC", true, {"-v", "/volume2", "-g"}, "/tmp/upd@te"},
        {"-g then -v on eMMC", true, {"-g", "-v", "/volume2"}, "/volume2/upd@te"},
        {"-g without eMMC keeps the volume", false, {"-v", "/volume2", "-g"}, "/volume2/upd@te"},
        {"-g alone without eMMC", false, {"-g"}, "/volume1/upd@te"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vxt::Appliance app;
        DescribeModel(app);
        if (c.emmc) {
            app.SetCapability("support_emmc_boot", "yes");
        }
        // The marker is written only into the directory the case expects, and the test takes R:0
        // to mean the run found it there.
        app.WriteFile(std::string(c.patchDir) + "/noflashupdate", "");
        // For example, "-v /volume2 -g" on eMMC must use /tmp/upd@te, because the later -g moved
        // the volume.
        const vxt::RunResult r = app.RunUpdater(c.args, "updater");
        EXPECT_EQ(r.status, 0);
        // rfind at 0 checks that the record starts with "R:0:".
        EXPECT_EQ(app.ReadFile(kProgress).rfind("R:0:", 0), 0u) << app.ReadFile(kProgress);
    }
}

TEST(Entry, RecoverCheckJoinsTheRootWithoutASeparator)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance app;
    DescribeModel(app);
    // The root "/" joined directly to "/.vexa/patch" gives "//.vexa/patch".
    const vxt::RunResult r = app.RunUpdater({"-a", "/"});
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(AnyLineEndsWith(r.syslog, " fail to verify recover patch at //.vexa/patch"));
    EXPECT_FALSE(app.Exists(kProgress));
}

// The updater must run as root. Another user's upgrade run cannot take the run lock, which only
// root can make and open: it ends at once with 11 and says why, writing nothing, no progress file
// included. -h runs as for root; the update log, root's, gets no line, not even for -h.
TEST(Entry, RunByAnotherUserThanRoot)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance app;
    app.AddVolume("/volume1");
    app.MakeDir("/volume1/upd@te");
    vxt::InstallRelease(app);
    vxt::SetPatchVersion(app, "/volume1/upd@te", "vexa_alpine_vx1618+",
                         {{"extractsize", "1000"},
                          {"packageextractsize", "10"},
                          {"indexdbextractsize", "10"},
                          {"vexahdpackimgextractsize", "10"}});
    app.AddBlockDevice(vxt::Appliance::MakeExtImage("ext4", "32M"), "sda1");
    app.InstallProgram(VXT_SFDISK_STANDIN, "/sbin/sfdisk");
    app.MakeDir(vxt::kSfdiskStandinDir);
    app.WriteFile(std::string(vxt::kSfdiskStandinDir) + "/sda-1",
                  vxt::SfdiskRow("/dev/sda1", 2048, 4980480, "fd", "Linux raid autodetect"));
    app.WriteFile(std::string(vxt::kSfdiskStandinDir) + "/sda-3",
                  vxt::SfdiskRow("/dev/sda3", 9176832, 1000000, "fd", "Linux raid autodetect"));
    app.WriteFile(kUpdateLog, "");
    app.SetSyscall405("ok");
    // setpriv switches real and effective ids to 1000 and clears supplementary groups. bash's exec
    // -a then runs the real binary ($0) with the args ($@) under a patch-directory argv[0].
    const auto asUser = [&](const std::vector<std::string> &args) {
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=1000", "--regid=1000", "--clear-groups", "--",
                                         "/bin/bash", "-c", "exec -a /volume1/upd@te/updater \"$0\" \"$@\"",
                                         VXT_UPDATER_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return app.Run(argv);
    };

    const vxt::RunResult help = asUser({"-h"});
    EXPECT_EQ(help.status, 0);
    // Usage is printed for a non-root user as for root.
    EXPECT_NE(help.out.find(" -k: execute pre/post hook\n"), std::string::npos) << help.out;
    EXPECT_TRUE(AnyLineEndsWith(help.syslog, " Start of the updater..."));

    const vxt::RunResult run = asUser({});
    // Status 11 marks the lock failure, logged with the lock's path and the errno text.
    EXPECT_EQ(run.status, 11);
    EXPECT_TRUE(AnyLineContains(run.syslog, "the update lock cannot be taken: /var/lib/updater"));
    EXPECT_TRUE(AnyLineContains(run.syslog, "Permission denied"));
    // The lock fails before the start line is logged, so the run leaves no trace in syslog's start
    // line, the progress file or the update log.
    EXPECT_FALSE(AnyLineEndsWith(run.syslog, " Start of the updater..."));
    EXPECT_FALSE(app.Exists(kProgress));
    EXPECT_EQ(app.ReadFile(kUpdateLog), "");

    // Root's next run (an option error here) writes the progress file and the update log's first
    // line.
    const vxt::RunResult root = app.RunUpdater({"-k", "sideways"});
    EXPECT_EQ(root.status, 255);
    EXPECT_EQ(app.ReadFile(kProgress), "A:-21:      ");
    // The log was empty, so the tab comes after a 19-character timestamp like "2020/01/01
    // 00:00:00".
    EXPECT_EQ(app.ReadFile(kUpdateLog).find("\tStart of the update...\n"), 19u) << app.ReadFile(kUpdateLog);
}
