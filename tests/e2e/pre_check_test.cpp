// The real updater's -p pre-check in a throwaway appliance: what "/tmp/customized_reason" tells
// the user interface, in the user's language, and the exit status, for each kind of answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vxtesting/appliance.h"
#include "vxtesting/test_data.h"

namespace {

// The result file the pre-check leaves for the user interface; tests compare its whole content, or
// require it to be absent after a check that could not be made.
constexpr char kReason[] = "/tmp/customized_reason";
// Progress and message files; the Answers test requires both to be absent after every case, since
// the pre-check only reports.
constexpr char kProgress[] = "/tmp/update.progress";
constexpr char kMessage[] = "/tmp/update.message";
// Read after each Answers case; any "Failed" in this log fails the case.
constexpr char kUpdateLog[] = "/var/log/vexaupdate.log";

// Default "not_enough_version" text; the expected answers show its "%s" replaced by version words,
// e.g. "Upgrade from NVO 5.0 first." for an installed 4.3.
constexpr char kTooOld[] = "Upgrade from %s first.";
// These defaults are expected verbatim as headings in the result, so changing one changes every
// expected answer built from it.
constexpr char kIncompatible[] = "These packages stop working:";
constexpr char kNeverSupport[] = "These packages are gone for good:";
constexpr char kFullVolume[] = "No volume has room for the packages.";
constexpr char kConfirm[] = "Continue anyway?";

// One package's display name as a list item, exactly as the result file must carry it; expected
// answers join items with no separator.
std::string Item(const std::string &name)
{
    return "<li style=\"list-style-position: inside;\">" + name + "</li>";
}

// One appliance state for Prepare; the defaults (installed 6.1 build 7321, one 64M internal volume
// holding the patch, no packages) are expected to pass with nothing to tell.
struct Scene {
    int major = 6;
    int minor = 1;
    int build = 7321;
    std::string osName;                       // empty: the capability file has no "os_name"
    // The updater is run as "<patchDir>/updater" and its texts come from
    // "<patchDir>/texts/<language>/strings"; "/patch" lies on no volume, so volumes stay empty.
    std::string patchDir = "/volume1/upd@te";
    // When false, Prepare writes no patch VERSION file.
    bool patchVersion = true;
    // Written as the patch's "packageextractsize"; 1 << 30 is far beyond a 64M volume and so
    // always triggers the room warning.
    int64_t packageKB = 1024;
    // Mount path and size pairs for AddVolume; by the expected logs, "/volumeUSB1" counts as
    // external.
    std::vector<std::pair<std::string, std::string>> volumes = {{"/volume1", "64M"}};
    std::vector<std::string> packages;
    // The strings file is written under this directory; runs without "-l" below read it.
    std::string language = "enu";
    // Texts of the strings file; a missing key is left out.
    std::vector<std::pair<std::string, std::string>> texts = {{"not_enough_version", kTooOld},
                                                              {"incompatible_desc", kIncompatible},
                                                              {"never_support_desc", kNeverSupport},
                                                              {"full_volume_desc", kFullVolume},
                                                              {"confirm_continue", kConfirm}};
};

// Builds the appliance from a Scene: capability, installed VERSION, volumes, patch directory with
// its VERSION and strings file, then enabled packages; tests add or break files after this call
// and before running the updater.
void Prepare(vxt::Appliance &app, const Scene &s)
{
    app.SetCapability("unique", "vexa_armada_x18");
    // Left out when empty; once set, the version words use it in place of "NVO".
    if (!s.osName.empty()) {
        app.SetCapability("os_name", s.osName);
    }
    // The installed version; the updater logs it as major*100+minor ("orgNVOVersion").
    app.SetVersionFile("/etc.defaults/VERSION", {{"majorversion", std::to_string(s.major)},
                                                  {"minorversion", std::to_string(s.minor)},
                                                  {"buildphase", "0"},
                                                  {"productversion", "6.1"},
                                                  {"buildnumber", std::to_string(s.build)}});
    for (const auto &[path, size] : s.volumes) {
        app.AddVolume(path, size);
    }
    app.MakeDir(s.patchDir);
    // The patch always claims 6.2 build 7400; only packageextractsize varies per scene.
    if (s.patchVersion) {
        app.SetVersionFile(s.patchDir + "/VERSION", {{"unique", "vexa_armada_x18"},
                                                     {"majorversion", "6"},
                                                     {"minorversion", "2"},
                                                     {"buildphase", "0"},
                                                     {"productversion", "6.2"},
                                                     {"buildnumber", "7400"},
                                                     {"extractsize", "400000"},
                                                     {"packageextractsize", std::to_string(s.packageKB)},
                                                     {"indexdbextractsize", "100"},
                                                     {"vexahdpackimgextractsize", "100"}});
    }
    // The strings file uses the same key file format as VERSION; a key erased from texts is simply
    // absent.
    app.SetVersionFile(s.patchDir + "/texts/" + s.language + "/strings", s.texts);
    for (const std::string &name : s.packages) {
        app.EnablePackage(name);
    }
}

// What one pre-check run left behind.
struct Outcome {
    int status = -1;
    bool present = false;
    // Empty both when the file is missing and when it is empty; present tells the two apart.
    std::string file;  // the result file's content when present
    std::vector<std::string> syslog;
};

// Runs the patch's own updater by full path and collects status, syslog and result file; the file
// is read only when it exists, so absence is recorded rather than read.
Outcome RunPreCheck(vxt::Appliance &app, const Scene &s, std::vector<std::string> args = {"-p"})
{
    const vxt::RunResult r = app.RunUpdater(args, s.patchDir + "/updater");
    Outcome o;
    o.status = r.status;
    o.present = app.Exists(kReason);
    o.file = o.present ? app.ReadFile(kReason) : "";
    o.syslog = r.syslog;
    return o;
}

// Exact expected file content, each line ending in "\n": Result("yes", "") is
// "can_continue=yes\nreason=\n".
std::string Result(const std::string &canContinue, const std::string &reason)
{
    return "can_continue=" + canContinue + "\nreason=" + reason + "\n";
}

}  // namespace

// Every shape of answer the user interface can get, with the exit status that goes with it.
TEST(PreCheck, Answers)
{
    VXT_REQUIRE_ROOT();
    // The closing question after the last group: that group's own "<br>" plus this one give
    // "<br><br>Continue anyway?".
    const std::string confirm = std::string("<br>") + kConfirm;
    struct Case {
        const char *name;
        Scene setup;
        int status;
        std::string file;
    };
    std::vector<Case> cases;
    // Default scene: nothing to report, so "yes", an empty reason and status 0.
    cases.push_back({"nothing to tell", Scene {}, 0, Result("yes", "")});
    {
        Scene s;
        // 5565 is accepted, 5564 in the next case is refused.
        s.build = 5565;
        cases.push_back({"build 5565 is new enough", s, 0, Result("yes", "")});
    }
    {
        Scene s;
        s.build = 5564;
        s.major = 4;
        s.minor = 3;
        // Too old is the only answer with can_continue=no; installed 4.3 names "NVO 5.0".
        cases.push_back({"build 5564 is too old", s, 62, Result("no", "Upgrade from NVO 5.0 first.")});
    }
    {
        Scene s;
        s.build = 4000;
        s.major = 5;
        s.minor = 0;
        // With os_name set, "VXOS" replaces "NVO", and the enabled package is not listed because
        // the too-old answer ends the check.
        s.osName = "VXOS";
        s.packages = {"Asterisk"};
        cases.push_back({"too old with os_name: packages are not looked at", s, 62,
                         Result("no", "Upgrade from VXOS 5.2-5565 first.")});
    }
    {
        Scene s;
        s.build = 4000;
        // Erasing the first entry drops "not_enough_version"; the too-old build is then not
        // reported and the other checks find nothing, status 0.
        s.texts.erase(s.texts.begin());
        cases.push_back({"too old without its text goes on to the other tests", s, 0, Result("yes", "")});
    }
    {
        Scene s;
        s.build = 4000;
        s.major = 4;
        s.minor = 2;
        // The text is full of format directives; only the version words (installed 4.2 gives "NVO
        // 4.3") are put in, and the second "%s" and "%n" come out as text.
        s.texts[0].second = "%d%%%s %s%n%";
        cases.push_back({"the too-old text is data, not a format", s, 62, Result("no", "%d%NVO 4.3 %s%n%")});
    }
    {
        Scene s;
        s.packages = {"Asterisk"};
        // can_continue stays "yes", but any warning still gives status 62.
        cases.push_back({"only a never-supported package", s, 62,
                         Result("yes", std::string(kNeverSupport) + Item("Asterisk") + "<br>" + confirm)});
    }
    {
        Scene s;
        // Enabled in an order unlike the expected one: the result follows the updater's own table,
        // incompatible group first, then never-supported, each group closed by "<br>".
        s.packages = {"Zarafa", "LoadBalancer", "Symform", "Asterisk", "MinumServer"};
        cases.push_back(
            {"both kinds, in table order", s, 62,
             Result("yes", std::string(kIncompatible) + Item("Symform") + Item("Zarafa") + Item("MinumServer") +
                               "<br>" + kNeverSupport + Item("Asterisk") + Item("LoadBalancer") + "<br>" + confirm)});
    }
    {
        Scene s;
        // Directory names on the left; the expected items use display names instead (e.g. "IDrive"
        // shows as "iDrive").
        s.packages = {"IDrive", "XunleiYuanCheng", "MinimServer"};
        cases.push_back({"display names differ from directories", s, 62,
                         Result("yes", std::string(kIncompatible) + Item("iDrive") + Item("Xunlei") +
                                           Item("MinimServer") + "<br>" + confirm)});
    }
    {
        // The upgrade refuses the one spelling; the other row stays as it was.
        Scene s;
        // Two enabled spellings give two items, each once.
        s.packages = {"MinimServer", "MinumServer"};
        cases.push_back({"both spellings, each named once", s, 62,
                         Result("yes", std::string(kIncompatible) + Item("MinumServer") + Item("MinimServer") +
                                           "<br>" + confirm)});
    }
    {
        Scene s;
        // 1 << 30 KB of packages on a 64M internal volume: only the room warning, still "yes".
        s.packageKB = 1 << 30;
        cases.push_back({"no room on the internal volume", s, 62,
                         Result("yes", std::string(kFullVolume) + "<br>" + confirm)});
    }
    {
        Scene s;
        s.packageKB = 1 << 30;
        s.packages = {"xCloud"};
        // pop_back removes "confirm_continue"; the result then ends in "<br><br>" with no
        // question.
        s.texts.pop_back();
        cases.push_back({"packages and no room, without the closing question", s, 62,
                         Result("yes", std::string(kIncompatible) + Item("xCloud") + "<br>" + kFullVolume +
                                           "<br><br>")});
    }
    {
        Scene s;
        s.packageKB = 1 << 30;
        // The only volume is external, so despite the oversized packages there is nothing to warn
        // about.
        s.patchDir = "/volumeUSB1/upd@te";
        s.volumes = {{"/volumeUSB1", "64M"}};
        cases.push_back({"only an external volume", s, 0, Result("yes", "")});
    }
    {
        Scene s;
        s.packageKB = 1 << 30;
        s.patchDir = "/patch";
        // No volume at all also gives no room warning.
        s.volumes = {};
        cases.push_back({"no volume at all", s, 0, Result("yes", "")});
    }
    // Each case gets its own appliance, so no case sees another's files.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vxt::Appliance app;
        Prepare(app, c.setup);
        const Outcome o = RunPreCheck(app, c.setup);
        EXPECT_EQ(o.status, c.status);
        EXPECT_EQ(o.file, c.file);
        // The pre-check tells; it refuses nothing and reports no progress.
        EXPECT_FALSE(app.Exists(kProgress));
        EXPECT_FALSE(app.Exists(kMessage));
        // A "Failed" entry would mean the pre-check refused or broke something rather than only
        // reporting.
        EXPECT_EQ(app.ReadFile(kUpdateLog).find("Failed"), std::string::npos);
    }
}

TEST(PreCheck, VersionWords)
{
    VXT_REQUIRE_ROOT();
    struct Case {
        int major;
        int minor;
        const char *words;
    };
    // The rows pin the boundaries of the version words: 2.0 gives 2.1, 2.1 up to 4.2 give 4.3, 4.3
    // up to 4.99 give 5.0, 5.0 and later give 5.2-5565.
    const Case cases[] = {
        {2, 0, "NVO 2.1"}, {2, 1, "NVO 4.3"}, {4, 2, "NVO 4.3"},       {4, 3, "NVO 5.0"},
        {4, 99, "NVO 5.0"}, {5, 0, "NVO 5.2-5565"}, {6, 2, "NVO 5.2-5565"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        vxt::Appliance app;
        Scene s;
        // Build 5000 is below the accepted 5565, so every row is too old, even 6.2.
        s.build = 5000;
        s.major = c.major;
        s.minor = c.minor;
        // With "%s" as the only key, the reason is exactly the version words.
        s.texts = {{"not_enough_version", "%s"}};
        Prepare(app, s);
        const Outcome o = RunPreCheck(app, s);
        EXPECT_EQ(o.status, 62);
        EXPECT_EQ(o.file, Result("no", c.words));
        // E.g. 4.99 is logged as 4*100+99 = 499.
        EXPECT_TRUE(vxt::AnyLineHas(o.syslog, "orgNVOVersion=" + std::to_string(c.major * 100 + c.minor)));
        EXPECT_TRUE(vxt::AnyLineHas(o.syslog, " Version not enough"));
    }
}

// Free kilobytes of an empty 64 MiB volume: 65536. They must exceed twice the packages' size.
TEST(PreCheck, RoomMustExceedTwiceThePackages)
{
    VXT_REQUIRE_ROOT();
    struct Case {
        const char *name;
        int64_t packageKB;
        int status;
    };
    // An empty 64M volume has 65536 free KB: 32768*2 = 65536 is not more, so it fails; 32767*2 =
    // 65534 fits.
    const Case cases[] = {
        {"exactly twice does not fit", 32768, 62},
        {"one kilobyte more fits", 32767, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vxt::Appliance app;
        Scene s;
        s.patchDir = "/patch";  // keeps the volume empty
        s.packageKB = c.packageKB;
        Prepare(app, s);
        const Outcome o = RunPreCheck(app, s);
        EXPECT_EQ(o.status, c.status);
        EXPECT_TRUE(vxt::AnyLineHas(o.syslog, "[CheckPackageSizeFullVolume] Find [1] internal volume, external volume count= [0]"));
        // The logged err is 0 when the packages fit and -1 when they do not.
        EXPECT_TRUE(vxt::AnyLineHas(o.syslog, std::string("CheckPackageSizeFullVolume, err=") + (c.status == 0 ? "0" : "-1")));
    }
}

// A read-only internal volume is not listed, so it is no reason to warn; an external one beside
// a full internal one does not help.
TEST(PreCheck, WhichVolumesCount)
{
    VXT_REQUIRE_ROOT();
    {
        vxt::Appliance app;
        Scene s;
        s.patchDir = "/patch";
        s.volumes = {};
        s.packageKB = 1 << 30;
        Prepare(app, s);
        // Added after Prepare with the extra flag: this read-only volume is the only internal one,
        // and the oversized packages still give status 0.
        app.AddVolume("/volume1", "64M", true);
        EXPECT_EQ(RunPreCheck(app, s).status, 0);
    }
    {
        vxt::Appliance app;
        Scene s;
        s.patchDir = "/patch";
        // 8M internal holds 8192 free KB, not more than 2*8192; the 64M external volume does not
        // change the answer.
        s.volumes = {{"/volume1", "8M"}, {"/volumeUSB1", "64M"}};
        s.packageKB = 8192;
        Prepare(app, s);
        const Outcome o = RunPreCheck(app, s);
        EXPECT_EQ(o.status, 62);
        EXPECT_TRUE(vxt::AnyLineHas(o.syslog, "[CheckPackageSizeFullVolume] Find [2] internal volume, external volume count= [1]"));
    }
}

TEST(PreCheck, TextsInTheUsersLanguage)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance app;
    Scene s;
    s.packages = {"CloudFleet"};
    Prepare(app, s);
    // The "cht" strings file holds just two keys, enough for this one package.
    app.SetVersionFile(s.patchDir + "/texts/cht/strings",
                       {{"incompatible_desc", "CHT:"}, {"confirm_continue", "CHT?"}});
    // "-l" selects "cht", so the "enu" defaults must not appear in the result.
    const Outcome o = RunPreCheck(app, s, {"-l", "cht", "-p"});
    EXPECT_EQ(o.status, 62);
    EXPECT_EQ(o.file, Result("yes", "CHT:" + Item("CloudFleet") + "<br><br>CHT?"));
}

// A bare program name: the texts and the patch are looked up in the working directory.
TEST(PreCheck, BareProgramNameUsesTheWorkingDirectory)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance app;
    Scene s;
    s.packages = {"bittorrentsync"};
    Prepare(app, s);
    // Bare name "updater" run with the patch directory as working directory.
    const vxt::RunResult r = app.RunUpdater({"-p"}, "updater", s.patchDir);
    EXPECT_EQ(r.status, 62);
    // The "bittorrentsync" directory is shown as "BitTorrentSync".
    EXPECT_EQ(app.ReadFile(kReason),
              Result("yes", std::string(kIncompatible) + Item("BitTorrentSync") + "<br><br>" + kConfirm));
}

// A check that cannot be made ends with 62 and no result file, also when an earlier run left one.
TEST(PreCheck, FailedChecksLeaveNoResult)
{
    VXT_REQUIRE_ROOT();
    struct Case {
        const char *name;
        // A plain function pointer; the captureless lambdas below convert to it.
        void (*breakIt)(vxt::Appliance &, const Scene &);
        const char *logged;
    };
    // Each case breaks one input after Prepare; the logged text identifies which check failed.
    const Case cases[] = {
        {"no strings file",
         [](vxt::Appliance &app, const Scene &s) { app.Remove(s.patchDir + "/texts/enu/strings"); },
         " Failed to get strings! /volume1/upd@te/texts/enu/strings["},
        {"strings file is a directory",
         [](vxt::Appliance &app, const Scene &s) {
             app.Remove(s.patchDir + "/texts/enu/strings");
             app.MakeDir(s.patchDir + "/texts/enu/strings");
         },
         " Failed to get strings! "},
        {"installed system unreadable",
         [](vxt::Appliance &app, const Scene &) { app.Remove("/etc.defaults/VERSION"); },
         " Failed to parse version to update"},
        {"patch VERSION missing",
         [](vxt::Appliance &app, const Scene &s) { app.Remove(s.patchDir + "/VERSION"); },
         " Failed to get patch info, errorNum = 7"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vxt::Appliance app;
        Scene s;
        s.packages = {"Zarafa"};
        Prepare(app, s);
        c.breakIt(app, s);
        // A stale "nothing to tell" result from an earlier run must be removed by the failed
        // check.
        app.WriteFile(kReason, "can_continue=yes\nreason=\n");
        const Outcome o = RunPreCheck(app, s);
        EXPECT_EQ(o.status, 62);
        // On failure, prints the leftover file's content.
        EXPECT_FALSE(o.present) << o.file;
        EXPECT_TRUE(vxt::AnyLineHas(o.syslog, c.logged));
    }
}

// A language naming another directory than one under "texts" is not followed.
TEST(PreCheck, LanguageCannotLeaveTheTexts)
{
    VXT_REQUIRE_ROOT();
    // Each language either climbs out of "texts" or goes more than one level into it.
    for (const char *language : {"../..", "..", "a/b"}) {
        SCOPED_TRACE(language);
        vxt::Appliance app;
        Scene s;
        Prepare(app, s);
        // What "../.." would reach: "/volume1/upd@te/texts/../../strings".
        app.SetVersionFile("/volume1/strings", {{"confirm_continue", "x"}});
        app.SetVersionFile(s.patchDir + "/texts/a/b/strings", {{"confirm_continue", "x"}});
        app.SetVersionFile(s.patchDir + "/strings", {{"confirm_continue", "x"}});
        const Outcome o = RunPreCheck(app, s, {"-l", language, "-p"});
        // Refusing the path is a failed check: status 62 and no result.
        EXPECT_EQ(o.status, 62);
        EXPECT_FALSE(o.present) << o.file;
        EXPECT_TRUE(vxt::AnyLineHas(o.syslog, "unusable path"));
    }
}

// A strings path that does not fit its buffer is refused, not cut to some other existing file.
TEST(PreCheck, OverlongStringsPathIsNotCut)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance app;
    Scene s;
    s.patchDir = "/patch";
    for (int i = 0; i < 3; ++i) {
        s.patchDir += "/" + std::string(250, 'd');
    }
    // "/patch" (6) plus three "/"+250 parts (753) is 759; "/" plus 250 'e' brings it to exactly
    // 1010.
    s.patchDir += "/" + std::string(1009 - s.patchDir.size(), 'e');
    ASSERT_EQ(s.patchDir.size(), 1010u);
    Prepare(app, s);
    // The path cut to 1023 characters names an existing strings file.
    const std::string full = s.patchDir + "/texts/enu/strings";
    // The first 1023 characters end in "/texts/enu/st"; a path cut to fit the buffer would find
    // this decoy.
    app.SetVersionFile(full.substr(0, 1023), {{"confirm_continue", "x"}});
    const Outcome o = RunPreCheck(app, s);
    EXPECT_EQ(o.status, 62);
    EXPECT_FALSE(o.present) << o.file;
    EXPECT_TRUE(vxt::AnyLineHas(o.syslog, "unusable path"));
}

// A result the user interface cannot be given is a failed check, never "nothing to tell".
TEST(PreCheck, UnwritableResultIsAFailure)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance app;
    Scene s;
    Prepare(app, s);
    // Writing a file inside kReason makes kReason a directory, so the result cannot be written
    // there.
    app.WriteFile(std::string(kReason) + "/keep", "");  // a directory in the result file's place
    const vxt::RunResult r = app.RunUpdater({"-p"}, s.patchDir + "/updater");
    EXPECT_EQ(r.status, 62);
    EXPECT_TRUE(vxt::AnyLineHas(r.syslog, " Failed to set key value [0x0900 "));
    // The user is not told anything when the result cannot be written.
    EXPECT_FALSE(vxt::AnyLineHas(r.syslog, "Inform user"));
}
