// Hooks: each action runs in a child of its own, which builds it applies to, and what a failing
// hard or soft hook does to the walk. Runs inside a throwaway appliance root.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "updt/hook.h"
#include "vxtesting/appliance.h"
#include "vxtesting/restricted.h"

namespace fs = std::filesystem;

namespace {

constexpr char kVersionFile[] = "/etc.defaults/VERSION";

// Actions leave a marker file per run, so a test sees which of them ran and how often.
int Touch(const char *name)
{
    const std::string path = std::string("/tmp/hook-") + name;
    FILE *f = fopen(path.c_str(), "a");
    if (f == nullptr) {
        return 99;
    }
    fputs("ran\n", f);
    fclose(f);
    return 0;
}

int gTouched = 0;

int RunA()
{
    gTouched = 1;
    return Touch("a");
}
int RunB() { return Touch("b"); }
int RunC() { return Touch("c"); }
int Return0() { return 0; }
int Return3() { return Touch("fail3") == 0 ? 3 : 99; }
int Return4() { return 4; }
int ReturnMinus1() { return -1; }
int Return255() { return 255; }
int Return256() { return 256; }
int Return513() { return 513; }
int Killed()
{
    raise(SIGKILL);
    return 0;
}

std::string Runs(const char *name)
{
    std::ifstream in(std::string("/tmp/hook-") + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void ClearMarkers()
{
    for (const char *name : {"a", "b", "c", "fail3"}) {
        fs::remove(std::string("/tmp/hook-") + name);
    }
}

bool LoggedSince(size_t from, const std::string &part)
{
    const std::vector<std::string> lines = vxt::SandboxSyslogLines();
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].find(part) != std::string::npos) {
            return true;
        }
    }
    return false;
}

size_t LogMark()
{
    return vxt::SandboxSyslogLines().size();
}

void WriteBuild(const char *content)
{
    fs::create_directories("/etc.defaults");
    std::ofstream(kVersionFile) << content;
}

}  // namespace

TEST(Hook, TablesOfThisRelease)
{
    EXPECT_EQ(grgPreHook[0].version, 0);
    EXPECT_EQ(grgPreHook[0].action, &UPDTHookNop);
    EXPECT_EQ(grgPreHook[0].type, UPDT_HOOK_HARD);
    EXPECT_EQ(grgPreHook[1].action, nullptr);
    EXPECT_EQ(grgPostHook[0].action, nullptr);
    EXPECT_EQ(UPDTHookNop(), 0);
}

// The child's exit code is the action's result; anything but a clean 0 is a failure.
TEST(Hook, ExecActionReportsTheChildsResult)
{
    struct Case {
        const char *name;
        UPDT_HOOK_ACTION action;
        int expected;
    };
    const Case cases[] = {
        {"success", Return0, 0},
        {"failure 4", Return4, 4},
        {"largest exit code", Return255, 255},
        {"-1", ReturnMinus1, 255},
        {"256 does not read as success", Return256, 255},
        {"513 does not read as 1", Return513, 255},
        {"killed by a signal", Killed, 128 + SIGKILL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UPDTHookExecAction(c.action), c.expected);
    }
}

TEST(Hook, ActionRunsInAChild)
{
    ClearMarkers();
    gTouched = 0;
    EXPECT_EQ(UPDTHookExecAction(RunA), 0);
    EXPECT_EQ(Runs("a"), "ran\n");
    EXPECT_EQ(gTouched, 0);  // the action changed the child's memory only
}

// A versioned entry runs while the installed build is not above its version.
TEST(Hook, RunEntryBuildRange)
{
    struct Case {
        const char *name;
        int32_t version;
        uint32_t build;
        bool runs;
    };
    const Case cases[] = {
        {"every build", 0, 99999, true},
        {"below the version", 5000, 4999, true},
        {"at the version", 5000, 5000, true},
        {"above the version", 5000, 5001, false},
        {"unreadable build counts as 0", 5000, 0, true},
        {"versions compare unsigned", -1, 4000000000u, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ClearMarkers();
        const UPDT_HOOK hook {c.version, RunB, UPDT_HOOK_HARD};
        const size_t mark = LogMark();
        EXPECT_EQ(UPDTHookRunEntry(&hook, c.build), 0);
        EXPECT_EQ(Runs("b"), c.runs ? "ran\n" : "");
        EXPECT_EQ(LoggedSince(mark, "execute hook action for version: " + std::to_string(c.version)),
                  c.runs && c.version != 0);
    }
}

TEST(Hook, RunEntryFailures)
{
    size_t mark = LogMark();
    EXPECT_EQ(UPDTHookRunEntry(nullptr, 0), -1);
    EXPECT_TRUE(LoggedSince(mark, " bad parameter"));

    // The log line names the entry's version, not the result.
    const UPDT_HOOK hook {6000, Return4, 0};
    mark = LogMark();
    EXPECT_EQ(UPDTHookRunEntry(&hook, 10), 4);
    EXPECT_TRUE(LoggedSince(mark, " failed to execute action: 6000"));
}

// A failing hard pre-hook stops the walk with its result; a failing soft one is passed over.
TEST(Hook, PreHookWalk)
{
    ClearMarkers();
    const UPDT_HOOK table[] = {
        {0, Return3, 1},               // soft, fails
        {0, RunA, UPDT_HOOK_HARD},     // runs
        {9000, Return4, UPDT_HOOK_HARD},  // skipped: the build is above its version
        {0, RunB, 0},                  // soft, runs
        {0, Return4, UPDT_HOOK_HARD},  // hard, fails: the walk stops
        {0, RunC, UPDT_HOOK_HARD},     // never runs
        {0, nullptr, 0},
    };
    const size_t mark = LogMark();
    EXPECT_EQ(UPDTHookRunTable(table, 1, 9001), 4);
    EXPECT_EQ(Runs("fail3"), "ran\n");
    EXPECT_EQ(Runs("a"), "ran\n");
    EXPECT_EQ(Runs("b"), "ran\n");
    EXPECT_EQ(Runs("c"), "");
    EXPECT_TRUE(LoggedSince(mark, " failed to execute action: 0"));
    EXPECT_TRUE(LoggedSince(mark, " upgrade flow is interruptted by hard type pre-hook, err=4"));
    EXPECT_FALSE(LoggedSince(mark, "err=3"));
}

TEST(Hook, HardPreHookKilledStopsTheFlow)
{
    const UPDT_HOOK table[] = {{0, Killed, UPDT_HOOK_HARD}, {0, RunC, UPDT_HOOK_HARD}, {0, nullptr, 0}};
    ClearMarkers();
    EXPECT_EQ(UPDTHookRunTable(table, 1, 7000), 128 + SIGKILL);
    EXPECT_EQ(Runs("c"), "");
}

// The walk of the test below, in a process that cannot make children (as when the system has no
// room for another process).
TEST(Hook, DISABLED_HardPreHookWalkWithoutChildren)
{
    const UPDT_HOOK table[] = {{0, RunC, UPDT_HOOK_HARD}, {0, RunB, UPDT_HOOK_HARD}, {0, nullptr, 0}};
    vxt::ReportRestricted(UPDTHookRunTable(table, 1, 7000));
}

// A hard pre-hook that cannot get a child of its own stops the flow with -1.
TEST(Hook, HardPreHookWithoutAChildStopsTheFlow)
{
    ClearMarkers();
    const size_t mark = LogMark();
    EXPECT_EQ(vxt::RunTestRestricted("no-children", "Hook.DISABLED_HardPreHookWalkWithoutChildren"), -1);
    EXPECT_EQ(Runs("c"), "");
    EXPECT_EQ(Runs("b"), "");
    EXPECT_TRUE(LoggedSince(mark, " fork failed"));
    EXPECT_TRUE(LoggedSince(mark, " upgrade flow is interruptted by hard type pre-hook, err=-1"));
}

// Post-hooks: a failure is logged and the later ones still run; the walk ends with 0. The hook
// type does not matter after the upgrade.
TEST(Hook, PostHookWalk)
{
    ClearMarkers();
    const UPDT_HOOK table[] = {
        {7000, Return4, UPDT_HOOK_HARD},
        {0, RunA, 0},
        {0, Return3, 0},
        {0, RunB, UPDT_HOOK_HARD},
        {0, nullptr, 0},
    };
    const size_t mark = LogMark();
    EXPECT_EQ(UPDTHookRunTable(table, 0, 6000), 0);
    EXPECT_EQ(Runs("a"), "ran\n");
    EXPECT_EQ(Runs("b"), "ran\n");
    EXPECT_TRUE(LoggedSince(mark, " post-hook of version 7000 failed, err=4"));
    EXPECT_TRUE(LoggedSince(mark, " post-hook of version 0 failed, err=3"));
    EXPECT_FALSE(LoggedSince(mark, "interruptted"));
}

// Any flag but 1 walks the post-hook table, even one that marks a hook as hard.
TEST(Hook, OnlyFlagOneMeansPre)
{
    const UPDT_HOOK table[] = {{0, Return4, UPDT_HOOK_HARD}, {0, nullptr, 0}};
    EXPECT_EQ(UPDTHookRunTable(table, 2, 0), 0);
    EXPECT_EQ(UPDTHookRunTable(table, 1, 0), 4);
}

TEST(Hook, RunReadsTheInstalledBuild)
{
    struct Case {
        const char *name;
        const char *version;  // nullptr: no file
        bool logged;
    };
    const Case cases[] = {
        {"readable build", "buildnumber=\"7321\"\n", false},
        {"no buildnumber key", "majorversion=\"6\"\n", false},
        {"build too long for its buffer", "buildnumber=\"12345678901234567\"\n", true},
        {"no VERSION file", nullptr, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(kVersionFile);
        if (c.version != nullptr) {
            WriteBuild(c.version);
        }
        const size_t mark = LogMark();
        EXPECT_EQ(UPDTHookRun(1), 0);
        EXPECT_EQ(UPDTHookRun(0), 0);
        EXPECT_EQ(LoggedSince(mark, " Failed to get buildnum from /etc.defaults/VERSION"), c.logged);
        EXPECT_FALSE(LoggedSince(mark, "failed"));
    }
}
