// The takeover of the reboot command and the next power-on, inside the appliance
// sandbox: "/sbin/reboot", "/sbin/poweroff" and "/sbin/halt" are this test's own
// files, and "/dev/vexabios" is the emulated driver.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "updt/reboot.h"
#include "vexa/external.h"
#include "vlibc/conf.h"
#include "vxtesting/appliance.h"
#include "vxtesting/bios.h"
#include "vxtesting/emulation.h"

namespace fs = std::filesystem;

namespace {

// The seconds the code under test asked to sleep, in order.
std::vector<unsigned> gSleeps;

}  // namespace

// The waits of the code under test are recorded, not slept: a daemon given its five seconds to
// end, and three more once killed, would otherwise hold the test for eight seconds of nothing.
extern "C" unsigned sleep(unsigned seconds)
{
    // Records the request and returns 0, which for sleep means the whole time passed, so the
    // caller's wait loops go straight on to their next check.
    gSleeps.push_back(seconds);
    return 0;
}

namespace {

using testing::Contains;
using testing::HasSubstr;
using testing::Not;

constexpr const char *kOldReboot = "#!/bin/sh\n# the system's reboot command\n";
// Content of /tmp/patch/updater, the file the takeover copies onto /sbin/reboot; removing it makes
// the takeover log "failed to create new reboot.".
constexpr const char *kUpdater = "#!/bin/sh\n# the updater\n";
// The poweroff script written in SetUp touches this file, so its existence shows that poweroff
// actually ran.
constexpr const char *kPoweroffMarker = "/tmp/poweroff-ran";
// Saved copies of the genuine cp and ln: Sabotage's wrappers exec them for every other target, and
// TearDown copies them back over the wrappers.
constexpr const char *kRealCp = "/tmp/real-cp";
constexpr const char *kRealLn = "/tmp/real-ln";

// Reads the whole file; a missing file gives an empty string, so a comparison against expected
// content fails instead of throwing.
std::string Read(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Removing first means a symlink at path is replaced by a regular file rather than written
// through; the default 0755 keeps the scripts executable.
void Write(const std::string &path, const std::string &content, fs::perms mode = fs::perms(0755))
{
    fs::remove(path);
    std::ofstream(path) << content;
    fs::permissions(path, mode);
}

// Compares the stored link text, not the resolved target, so only a link written literally as
// "/sbin/reboot" counts.
bool IsLinkToReboot(const std::string &path)
{
    return fs::is_symlink(path) && fs::read_symlink(path) == "/sbin/reboot";
}

// lstat does not follow links, so a symlink counts as present even when its target is gone.
bool Exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Lines holding text among the syslog lines from index `from` on.
int CountLines(const std::string &text, size_t from = 0)
{
    // Each line counts at most once, however often the text appears in it; passing a mark taken
    // before a call counts only what that call logged.
    const auto lines = vxt::SandboxSyslogLines();
    int n = 0;
    for (size_t i = from; i < lines.size(); ++i)
        n += lines[i].find(text) != std::string::npos;
    return n;
}

// An initrd system or not.
void SetInitrd(bool yes)
{
    // The presence of /initrd is what selects the initrd behaviour in the code under test.
    if (yes)
        fs::create_directories("/initrd");
    else
        fs::remove("/initrd");
}

// A /bin/cp or /bin/ln that does `action` when its last argument is `target`.
void Sabotage(const std::string &tool, const std::string &target, const std::string &action)
{
    // The wrapper's "for last; do :; done" leaves the final argument in $last. Only a matching
    // target runs the action; every other call execs the saved real tool with the same arguments.
    // For example, Sabotage("/bin/cp", "/sbin/halt", "exit 4") makes a copy to /sbin/halt exit 4
    // while a copy to /sbin/poweroff still works. The target is spliced in unquoted, so it must be
    // a plain path.
    const std::string real = tool == "/bin/cp" ? kRealCp : kRealLn;
    Write(tool, "#!/bin/sh\nfor last; do :; done\nif [ \"$last\" = " + target + " ]; then " + action +
                    "; fi\nexec " + real + " \"$@\"\n");
}

class Reboot : public testing::Test {
protected:
    // The real tools are saved only when no saved copy exists yet, so a later SetUp never records
    // one of Sabotage's wrappers as the real tool.
    void SetUp() override
    {
        // Never on a real machine: these tests replace the system's commands.
        ASSERT_TRUE(vxt::InSandbox()) << "replaces /sbin/reboot: run only inside appliance-run";
        if (!Exists(kRealCp))
            fs::copy_file("/bin/cp", kRealCp);
        if (!Exists(kRealLn))
            fs::copy_file("/bin/ln", kRealLn);
        // Removing the backup means each test starts with no takeover in place. The three commands
        // get distinct contents so a test can tell which file ended up where.
        fs::remove("/sbin/reboot.bak");
        Write("/sbin/reboot", kOldReboot);
        Write("/sbin/poweroff", "#!/bin/sh\ntouch /tmp/poweroff-ran\n");
        Write("/sbin/halt", "#!/bin/sh\n# halt\n");
        fs::remove(kPoweroffMarker);
        SetInitrd(false);
        fs::create_directories("/tmp/patch");
        Write("/tmp/patch/updater", kUpdater);
        // The code under test runs from /tmp/patch, beside the updater file it copies.
        ASSERT_EQ(chdir("/tmp/patch"), 0);
    }
    // Undoes any Sabotage so that later tests, and the sandbox, get working cp and ln again.
    void TearDown() override
    {
        fs::copy_file(kRealCp, "/bin/cp", fs::copy_options::overwrite_existing);
        fs::copy_file(kRealLn, "/bin/ln", fs::copy_options::overwrite_existing);
        ASSERT_EQ(chdir("/"), 0);
    }
};

TEST_F(Reboot, ReplaceWithoutInitrdTakesOnlyTheRebootCommand)
{
    ASSERT_EQ(UPDTReplaceReboot(), 0);
    EXPECT_EQ(Read("/sbin/reboot"), kUpdater);
    // The copy must keep the owner's exec bit, or the new reboot command could not run.
    EXPECT_EQ(fs::status("/sbin/reboot").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
    EXPECT_EQ(Read("/sbin/reboot.bak"), kOldReboot);
    EXPECT_EQ(Read("/sbin/poweroff"), "#!/bin/sh\ntouch /tmp/poweroff-ran\n");
    EXPECT_EQ(Read("/sbin/halt"), "#!/bin/sh\n# halt\n");

    ASSERT_EQ(UPDTRestoreReboot(), 0);
    EXPECT_EQ(Read("/sbin/reboot"), kOldReboot);
    EXPECT_FALSE(Exists("/sbin/reboot.bak"));
    EXPECT_FALSE(fs::is_symlink("/sbin/poweroff"));
    EXPECT_EQ(Read("/sbin/halt"), "#!/bin/sh\n# halt\n");
}

// With /initrd present, poweroff and halt become regular copies of the old reboot command during
// the takeover, and the restore turns them into symlinks to /sbin/reboot.
TEST_F(Reboot, ReplaceWithInitrdCopiesTheOldCommandAndRestoreLinksIt)
{
    SetInitrd(true);
    ASSERT_EQ(UPDTReplaceReboot(), 0);
    EXPECT_EQ(Read("/sbin/reboot"), kUpdater);
    EXPECT_EQ(Read("/sbin/reboot.bak"), kOldReboot);
    for (const char *path : {"/sbin/poweroff", "/sbin/halt"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(fs::is_symlink(path));
        EXPECT_EQ(Read(path), kOldReboot);
    }

    ASSERT_EQ(UPDTRestoreReboot(), 0);
    EXPECT_EQ(Read("/sbin/reboot"), kOldReboot);
    EXPECT_FALSE(Exists("/sbin/reboot.bak"));
    EXPECT_TRUE(IsLinkToReboot("/sbin/poweroff"));
    EXPECT_TRUE(IsLinkToReboot("/sbin/halt"));
}

TEST_F(Reboot, RestoreWithoutBackupChangesNothing)
{
    SetInitrd(true);
    EXPECT_EQ(UPDTRestoreReboot(), -1);
    EXPECT_EQ(Read("/sbin/reboot"), kOldReboot);
    EXPECT_FALSE(fs::is_symlink("/sbin/poweroff"));
    EXPECT_FALSE(fs::is_symlink("/sbin/halt"));
    // MatchesRegex must match the whole syslog line, so the line must be exactly the source file,
    // its line number and the message.
    EXPECT_THAT(vxt::SandboxSyslogLines(), Contains(testing::MatchesRegex("updater_reboot\\.cpp:[0-9]+ backup file does not exist\\.")));
}

TEST_F(Reboot, RestoreBringsBackAMissingRebootCommand)
{
    ASSERT_EQ(UPDTReplaceReboot(), 0);
    fs::remove("/sbin/reboot");
    // The restore works from the backup alone, even when /sbin/reboot itself is gone.
    EXPECT_EQ(UPDTRestoreReboot(), 0);
    EXPECT_EQ(Read("/sbin/reboot"), kOldReboot);
}

// A second takeover before a restore must not rename the updater's copy over the backup.
TEST_F(Reboot, SecondTakeoverKeepsTheOriginalCommand)
{
    for (const bool initrd : {false, true}) {
        SCOPED_TRACE(initrd ? "with /initrd" : "without /initrd");
        // SetUp is rerun each round to reset the files, since one test body covers both the initrd
        // and non-initrd cases.
        SetUp();
        SetInitrd(initrd);
        ASSERT_EQ(UPDTReplaceReboot(), 0);
        // Marks the log after the first takeover, so only the second one's message is counted.
        const size_t from = vxt::SandboxSyslogLines().size();
        EXPECT_EQ(UPDTReplaceReboot(), 0);
        EXPECT_EQ(Read("/sbin/reboot.bak"), kOldReboot);
        EXPECT_EQ(Read("/sbin/reboot"), kUpdater);
        EXPECT_EQ(CountLines("reboot already replaced, backup /sbin/reboot.bak kept.", from), 1);

        ASSERT_EQ(UPDTRestoreReboot(), 0);
        EXPECT_EQ(Read("/sbin/reboot"), kOldReboot);
        EXPECT_FALSE(Exists("/sbin/reboot.bak"));
    }
}

// A backup left beside the original command (an interrupted run, say) is not a takeover in
// place: nothing is replaced or overwritten, and the call does not report success.
TEST_F(Reboot, LeftoverBackupBesideTheOriginalIsNotATakeover)
{
    Write("/sbin/reboot.bak", "#!/bin/sh\n# an older reboot\n");
    const size_t from = vxt::SandboxSyslogLines().size();
    EXPECT_EQ(UPDTReplaceReboot(), -1);
    EXPECT_EQ(Read("/sbin/reboot"), kOldReboot);
    EXPECT_EQ(Read("/sbin/reboot.bak"), "#!/bin/sh\n# an older reboot\n");
    EXPECT_EQ(CountLines("backup /sbin/reboot.bak exists but /sbin/reboot is not the updater's copy: nothing replaced.",
                         from),
              1);
}

// Whatever step of the takeover fails, the system keeps a working reboot command.
constexpr int kAnyFailure = 1000;
struct TakeoverFailure {
    const char *name;
    bool initrd;
    std::function<void()> arrange;
    int result;
    const char *logLine;
    bool poweroffLinked;   // poweroff and halt were removed: they come back as links
    bool haltLinked;
};
// Read together, the flags give the takeover's order: a failed updater copy comes before poweroff
// or halt is touched; a missing halt is found only after poweroff was removed; and a failed copy
// to poweroff or halt comes after both were removed.
const TakeoverFailure kTakeoverFailures[] = {
    {"no updater file to copy", false, [] { fs::remove("/tmp/patch/updater"); }, 1, "failed to create new reboot.",
     false, false},
    {"copy of the updater killed", false, [] { Sabotage("/bin/cp", "/sbin/reboot", "kill -9 $$"); }, kAnyFailure,
     "failed to create new reboot.", false, false},
    {"poweroff missing", true, [] { fs::remove("/sbin/poweroff"); }, -1, "failed to remove original poweroff.",
     false, false},
    {"halt missing", true, [] { fs::remove("/sbin/halt"); }, -1, "failed to remove original halt.", true, false},
    {"copy to poweroff fails", true, [] { Sabotage("/bin/cp", "/sbin/poweroff", "exit 3"); }, 3,
     "failed to create new poweroff.", true, true},
    {"copy to halt fails", true, [] { Sabotage("/bin/cp", "/sbin/halt", "exit 4"); }, 4,
     "failed to create new halt.", true, true},
    {"copy of the updater fails with initrd", true, [] { Sabotage("/bin/cp", "/sbin/reboot", "exit 5"); }, 5,
     "failed to create new reboot.", false, false},
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const TakeoverFailure &c, std::ostream *os)
{
    *os << c.name;
}

class RebootTakeoverFailure : public Reboot, public testing::WithParamInterface<TakeoverFailure> {};

TEST_P(RebootTakeoverFailure, PutsTheRebootCommandBack)
{
    const TakeoverFailure &c = GetParam();
    SetInitrd(c.initrd);
    c.arrange();
    // Taken after arrange and right before the call, so exactly the takeover's own log lines are
    // counted.
    const size_t mark = vxt::SandboxSyslogLines().size();
    const int result = UPDTReplaceReboot();
    if (c.result == kAnyFailure) {
        // The shell reports 128+9, or the wait reports the signal (255).
        EXPECT_TRUE(result == 137 || result == 255) << result;
    } else {
        EXPECT_EQ(result, c.result);
    }
    EXPECT_EQ(CountLines(c.logLine, mark), 1);
    EXPECT_EQ(Read("/sbin/reboot"), kOldReboot);
    EXPECT_FALSE(Exists("/sbin/reboot.bak"));
    if (c.poweroffLinked) {
        EXPECT_TRUE(IsLinkToReboot("/sbin/poweroff"));
    }
    if (c.haltLinked) {
        EXPECT_TRUE(IsLinkToReboot("/sbin/halt"));
    }
    // The "poweroff missing" case is left out by name because its arrange step deleted poweroff
    // outright.
    if (c.initrd && !c.poweroffLinked && std::string(c.name) != "poweroff missing") {
        EXPECT_EQ(Read("/sbin/poweroff"), kOldReboot) << "a working copy stays";
    }
}

// gtest names allow only letters, digits and underscores, so every other character becomes '_';
// for example, "copy to halt fails" becomes copy_to_halt_fails. The cast keeps isalnum defined for
// negative char values.
INSTANTIATE_TEST_SUITE_P(Reboot, RebootTakeoverFailure, testing::ValuesIn(kTakeoverFailures),
                         [](const testing::TestParamInfo<TakeoverFailure> &info) {
                             std::string name;
                             for (const char *p = info.param.name; *p; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

TEST_F(Reboot, ReplaceWithoutRebootCommandFails)
{
    fs::remove("/sbin/reboot");
    EXPECT_EQ(UPDTReplaceReboot(), -1);
    EXPECT_FALSE(Exists("/sbin/reboot.bak"));
    EXPECT_EQ(CountLines("failed to backup reboot binary."), 1);
}

TEST_F(Reboot, FailedLinkIsReported)
{
    SetInitrd(true);
    ASSERT_EQ(UPDTReplaceReboot(), 0);
    Sabotage("/bin/ln", "/sbin/halt", "exit 6");
    // The restore returns ln's exit status, 6. Reboot and poweroff were already back when the halt
    // link failed, which shows halt comes last.
    EXPECT_EQ(UPDTRestoreReboot(), 6);
    EXPECT_EQ(Read("/sbin/reboot"), kOldReboot);
    EXPECT_TRUE(IsLinkToReboot("/sbin/poweroff"));
    EXPECT_EQ(CountLines("failed to restore halt."), 1);
}

}  // namespace

namespace {

// A size mismatch is recorded as a failure, but the copy is capped at the smaller size, so a short
// payload leaves the zeroed tail and a long one cannot overrun s.
VEXA_POWER_SCHEDULE ScheduleOf(const vxt::BiosRequest &r)
{
    VEXA_POWER_SCHEDULE s{};
    EXPECT_EQ(r.bytes.size(), sizeof s);
    std::memcpy(&s, r.bytes.data(), std::min(r.bytes.size(), sizeof s));
    return s;
}

// The next power-on, with the emulated driver in the place of "/dev/vexabios"
// and the local zone UTC, so the stored time is the programmed one.
class PowerOn : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vxt::InSandbox()) << "binds over /dev: run only inside appliance-run";
        // UTC0 with tzset makes local time equal UTC, so an expected hour and minute need no zone
        // arithmetic.
        setenv("TZ", "UTC0", 1);
        tzset();
        gSupportUart2Cached = 1;
        gSupportUart2 = 0;
        // The emulator records every request the code under test sends to the bound device, and
        // can be told to fail an open or a request.
        bios_ = std::make_unique<vxt::BiosEmulator>();
        bios_->BindOver("/dev/vexabios");
        fs::remove("/initrd");
        // Without a pid file the power-on code has no daemon to wait for.
        fs::remove(UPDT_EVMOND_PID_FILE);
        // A Reboot test may have left poweroff as a link to /sbin/reboot; removing it first keeps
        // the new script from being written through that link.
        fs::remove("/sbin/poweroff");
        std::ofstream("/sbin/poweroff") << "#!/bin/sh\ntouch /tmp/poweroff-ran\n";
        fs::permissions("/sbin/poweroff", fs::perms(0755));
        fs::remove("/tmp/poweroff-ran");
    }
    void TearDown() override { bios_.reset(); }

    // The one entry programmed, after a clock request when the driver's clock is read.
    VEXA_POWER_ENTRY Programmed(bool clockRead)
    {
        // The expected sequence is an optional clock read, then one schedule request and one event
        // request. On a count mismatch an empty entry is returned after the failure is recorded,
        // so the indexing below never runs past the end.
        const auto requests = bios_->Requests();
        const size_t first = clockRead ? 1 : 0;
        EXPECT_EQ(requests.size(), first + 2);
        if (requests.size() != first + 2)
            return {};
        if (clockRead) {
            EXPECT_EQ(requests[0].command, vxt::BiosEmulator::kGetClock);
        }
        EXPECT_EQ(requests[first].command, vxt::BiosEmulator::kSetSchedule);
        EXPECT_EQ(requests[first + 1].command, vxt::BiosEmulator::kEvent);
        const VEXA_POWER_SCHEDULE s = ScheduleOf(requests[first]);
        EXPECT_EQ(s.count, 1);
        EXPECT_EQ(s.enabled, 1);
        EXPECT_EQ(s.entries[0].weekdays, 0x7f);
        return s.entries[0];
    }
    std::unique_ptr<vxt::BiosEmulator> bios_;
};

TEST_F(PowerOn, OneMinuteAheadOfTheDriversClock)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    struct Case {
        const char *name;
        uint8_t sec, min, hour;
        uint8_t targetMin, targetHour;
    };
    // The rule traced by these cases: one minute past the clock, plus one more when the seconds
    // are 30 or over. So 10:20:30 gives 20+1+1 = 22, and 23:59:45 gives 61, which is minute 1 of
    // hour 24 mod 24 = 0.
    const Case kCases[] = {
        {"10:59:10 gives 11:00", 10, 59, 10, 0, 11},
        {"10:20:29 gives 10:21", 29, 20, 10, 21, 10},
        {"10:20:30 gives 10:22", 30, 20, 10, 22, 10},
        {"23:59:45 wraps to 00:01", 45, 59, 23, 1, 0},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        bios_->Clear();
        // The first three fields are the seconds, minute and hour from the case; the other four
        // are fixed filler.
        bios_->SetClock({c.sec, c.min, c.hour, 1, 2, 3, 4});
        ASSERT_EQ(UPDTSetNextPowerOn(), 0);
        const VEXA_POWER_ENTRY e = Programmed(true);
        EXPECT_EQ(e.minute, c.targetMin);
        EXPECT_EQ(e.hour, c.targetHour);
    }
}

TEST_F(PowerOn, TwoMinutesAheadOfLocalTimeWithInitrd)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    fs::create_directories("/initrd");
    // With /initrd there is no clock request, and the target is two minutes past local time plus
    // one when the seconds exceed 29: 10:20:45 gives 10:23.
    auto target = [](time_t t) {
        tm local{};
        localtime_r(&t, &local);
        int min = local.tm_min + 2 + (local.tm_sec > 29 ? 1 : 0);
        int hour = local.tm_hour + min / 60;
        return std::pair<int, int>{min % 60, hour % 24};
    };
    // Expected values are computed before and after the call, so a minute turning over during the
    // call still passes.
    const auto before = target(time(nullptr));
    ASSERT_EQ(UPDTSetNextPowerOn(), 0);
    const auto after = target(time(nullptr));
    const VEXA_POWER_ENTRY e = Programmed(false);
    const std::pair<int, int> got{e.minute, e.hour};
    EXPECT_TRUE(got == before || got == after) << e.hour << ":" << e.minute;
    fs::remove("/initrd");
}

// The local time is read in the zone in force now, also when TZ changed after an
// earlier read: the driver then stores the same UTC time whatever the zone.
TEST_F(PowerOn, InitrdTimeFollowsTheCurrentZone)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    fs::create_directories("/initrd");
    auto target = [](time_t t) {
        tm utc{};
        gmtime_r(&t, &utc);
        int min = utc.tm_min + 2 + (utc.tm_sec > 29 ? 1 : 0);
        int hour = utc.tm_hour + min / 60;
        return std::pair<int, int>{min % 60, hour % 24};
    };
    // Read once in UTC, then the zone moves eight hours east without a tzset.
    ASSERT_EQ(UPDTSetNextPowerOn(), 0);
    // Clears the first call's requests so that Programmed sees only the second call's.
    bios_->Clear();
    setenv("TZ", "UTC-8", 1);
    const auto before = target(time(nullptr));
    ASSERT_EQ(UPDTSetNextPowerOn(), 0);
    const auto after = target(time(nullptr));
    const VEXA_POWER_ENTRY e = Programmed(false);
    const std::pair<int, int> got{e.minute, e.hour};
    EXPECT_TRUE(got == before || got == after) << int{e.hour} << ":" << int{e.minute};
    fs::remove("/initrd");
}

TEST_F(PowerOn, DriverFailuresAreLoggedAndLeaveTheMachineOn)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    struct Case {
        const char *name;
        std::function<void(vxt::BiosEmulator &)> arrange;
        const char *logLine;
    };
    const Case kCases[] = {
        {"driver missing", [](vxt::BiosEmulator &b) { b.FailOpen(ENOENT); }, "Failed to get device."},
        {"clock refused", [](vxt::BiosEmulator &b) { b.FailRequest(vxt::BiosEmulator::kGetClock, EIO); },
         "Failed to get current time."},
        {"schedule refused", [](vxt::BiosEmulator &b) { b.FailRequest(vxt::BiosEmulator::kSetSchedule, EIO); },
         "Failed to set next power-on. please do it manually."},
        {"clock out of range", [](vxt::BiosEmulator &b) { b.SetClock({0, 10, 60, 0, 0, 0, 0}); },
         "Failed to set next power-on. please do it manually."},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        // A fresh emulator for each case, so a failure armed for one case does not carry over to
        // the next.
        bios_ = std::make_unique<vxt::BiosEmulator>();
        bios_->BindOver("/dev/vexabios");
        c.arrange(*bios_);
        const size_t mark = vxt::SandboxSyslogLines().size();
        EXPECT_EQ(UPDTSetNextPowerOn(), -1);
        EXPECT_EQ(CountLines(c.logLine, mark), 1);
        // After a failed schedule, rebooting by power-off still returns 0 but neither runs
        // poweroff nor sends the event, so the machine stays on.
        EXPECT_EQ(UPDTRebootByPowerOff("reboot"), 0);
        EXPECT_FALSE(Exists(kPoweroffMarker)) << "powered off without a power-on";
        EXPECT_TRUE(bios_->Requests(vxt::BiosEmulator::kEvent).empty());
    }
}

TEST_F(PowerOn, OnlyTheNameRebootPowersOff)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    struct Case {
        const char *name;
        int result;
    };
    // Only a name whose part after the last slash is exactly "reboot" powers off; "/sbin/reboot/"
    // has an empty last part and, like "" and names that are merely alike, returns 1 without
    // scheduling.
    const Case kCases[] = {
        {"/sbin/poweroff", 1}, {"rebootx", 1}, {"Reboot", 1}, {"/sbin/reboot/", 1}, {"", 1}, {"reboot.sh", 1},
        {"reboot", 0},         {"/sbin/reboot", 0}, {"./reboot", 0},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        bios_->Clear();
        fs::remove(kPoweroffMarker);
        EXPECT_EQ(UPDTRebootByPowerOff(c.name), c.result);
        EXPECT_EQ(Exists(kPoweroffMarker), c.result == 0);
        EXPECT_EQ(bios_->Requests(vxt::BiosEmulator::kSetSchedule).size(), c.result == 0 ? 1u : 0u);
    }
    const size_t mark = vxt::SandboxSyslogLines().size();
    // A null name is rejected with -1 and logged, unlike the empty string.
    EXPECT_EQ(UPDTRebootByPowerOff(nullptr), -1);
    EXPECT_EQ(CountLines("Invalid parameter.", mark), 1);
}

TEST_F(PowerOn, NoDaemonMeansNoWait)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // The child is reaped before its pid is written, so that pid is one that no longer runs.
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    // An empty file, a zero pid and the reaped child's pid must each count as no running daemon:
    // no wait messages, no kill, no sleeps.
    for (const std::string &pidText : std::vector<std::string>{"", "0\n", std::to_string(gone) + "\n"}) {
        SCOPED_TRACE("pid file \"" + pidText + "\"");
        std::ofstream(UPDT_EVMOND_PID_FILE) << pidText;
        const size_t mark = vxt::SandboxSyslogLines().size();
        gSleeps.clear();
        ASSERT_EQ(UPDTSetNextPowerOn(), 0);
        EXPECT_EQ(CountLines("Waiting for evmond", mark), 0);
        EXPECT_EQ(CountLines("SIGKILL", mark), 0);
        EXPECT_THAT(gSleeps, testing::IsEmpty());
    }
}

TEST_F(PowerOn, DaemonThatStaysIsKilled)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const pid_t daemon = fork();
    ASSERT_GE(daemon, 0);
    // A child that never exits on its own, standing in for a daemon that ignores being asked to
    // end.
    if (daemon == 0) {
        for (;;)
            pause();
    }
    std::ofstream(UPDT_EVMOND_PID_FILE) << daemon << "\n";
    const size_t mark = vxt::SandboxSyslogLines().size();
    gSleeps.clear();
    ASSERT_EQ(UPDTSetNextPowerOn(), 0);
    // A second between the checks, then three for the killed daemon to go.
    EXPECT_EQ(gSleeps, (std::vector<unsigned>{1, 1, 1, 1, 1, 3}));
    int status = 0;
    // Reaping the child confirms that it died of SIGKILL and not of some other signal.
    ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    const auto lines = vxt::SandboxSyslogLines();
    std::vector<std::string> waits;
    for (size_t i = mark; i < lines.size(); ++i)
        if (lines[i].find("Waiting for evmond terminatation --- ") != std::string::npos)
            waits.push_back(lines[i].substr(lines[i].size() - 1));
    EXPECT_EQ(waits, (std::vector<std::string>{"5", "4", "3", "2", "1"}));
    EXPECT_EQ(CountLines("Send SIGKILL to Evmond", mark), 1);
}

}  // namespace
