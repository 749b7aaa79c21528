// A program is started either without copying the caller (a spawn) or from a forked copy of it,
// whichever the request allows. The program must not be able to tell which, and the caller must
// get the same answer either way, also when no new process may be made at all.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vlibc/error.h"
#include "vlibc/proc.h"
#include "vxtesting/emulation.h"

namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir()
    {
        char tmpl[] = "/tmp/vxstart.XXXXXX";
        if (mkdtemp(tmpl)) {
            path = fs::canonical(tmpl);
        }
    }
    ~TempDir()
    {
        if (!path.empty() && !::testing::Test::HasFailure()) {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }
};

std::string ReadFile(const fs::path &path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The line of /proc/self/status that begins with key, newline included; empty when absent.
std::string StatusLine(const std::string &status, const char *key)
{
    const size_t at = status.find(std::string("\n") + key);
    if (at == std::string::npos) {
        return "";
    }
    const size_t end = status.find('\n', at + 1);
    return status.substr(at + 1, end == std::string::npos ? std::string::npos : end - at);
}

enum class Starter { Execl, Popen };
enum class Way { Spawn, Fork };

const char *Name(Way way)
{
    return way == Way::Spawn ? "spawn" : "fork";
}

// What the caller got back: Execl's result, or the status of VLIBCProcPclose (-1 when no stream
// was opened), and the last-error code.
struct Answer {
    int result = 0;
    int error = 0;
};

// A sanitizer's allocator takes new mappings of its own: under a limit on the address space,
// what a caller can still allocate (the credential switch of a forked pipe does) is its choice.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAllocatorMapsItsOwn = true;
#else
constexpr bool kAllocatorMapsItsOwn = false;
#endif

// Under a user-mode emulator a program's status shows the emulator's own signal actions, which
// it sets up afresh in every program it starts: only a native run shows the ignored signals.
#if defined(VXT_USER_MODE_EMULATOR)
constexpr bool kStatusShowsIgnoredSignals = false;
#else
constexpr bool kStatusShowsIgnoredSignals = true;
#endif

// An inheritable descriptor of the caller, which every started program must hold.
constexpr int kInheritedFd = 200;

// What the caller may not have when it starts the program.
enum class Limit {
    None,
    NoNewProcess, // a spawn and a fork both fail to make a child
    NoNewMemory,  // a fork copies the caller and succeeds; a spawn needs a new mapping and fails
};

struct StartCase {
    const char *name;
    Starter starter;
    bool fMissing; // a program that does not exist instead of the probe
    int status;    // the probe's exit status
    Limit limit;
    // The answer, when it is the same on every machine: a program started without room to load
    // ends as the build's loader or sanitizer has it end.
    std::optional<Answer> expected;
};

void PrintTo(const StartCase &c, std::ostream *pOut)
{
    *pOut << c.name;
}

const StartCase kCases[] = {
    {"execl_normal", Starter::Execl, false, 0, Limit::None, Answer {0, 0}},
    {"execl_exits_3", Starter::Execl, false, 3, Limit::None, Answer {3, 0}},
    {"execl_missing", Starter::Execl, true, 0, Limit::None, Answer {255, 0}},
    {"execl_normal_no_new_process", Starter::Execl, false, 0, Limit::NoNewProcess, Answer {-1, VLIBC_ERR_PROCESS}},
    {"execl_missing_no_new_process", Starter::Execl, true, 0, Limit::NoNewProcess, Answer {-1, VLIBC_ERR_PROCESS}},
    {"execl_normal_no_new_memory", Starter::Execl, false, 0, Limit::NoNewMemory, std::nullopt},
    {"popen_normal", Starter::Popen, false, 0, Limit::None, Answer {0, 0}},
    {"popen_exits_3", Starter::Popen, false, 3, Limit::None, Answer {3 << 8, 0}},
    {"popen_missing", Starter::Popen, true, 0, Limit::None, Answer {127 << 8, 0}},
    {"popen_normal_no_new_process", Starter::Popen, false, 0, Limit::NoNewProcess, Answer {-1, VLIBC_ERR_FORK}},
    {"popen_missing_no_new_process", Starter::Popen, true, 0, Limit::NoNewProcess, Answer {-1, VLIBC_ERR_FORK}},
    {"popen_normal_no_new_memory", Starter::Popen, false, 0, Limit::NoNewMemory, std::nullopt},
};

// Exit codes of the caller other than 0, each a fault of the test's own set-up.
constexpr int kSetUpFailed = 90;
constexpr int kLimitNotInForce = 91;

// Runs in a forked caller, which never returns. The caller ignores and blocks signals of its own,
// has a handler for another, an inheritable descriptor and its own directory; it writes its own
// SigIgn and SigBlk lines to dir/caller-WAY, starts the program and writes its answer to
// dir/answer-WAY. What chooses the way: the copy flags ask for priority 0, which a spawned child
// cannot set itself, so a caller at priority 5 forks; a pipe whose program takes its owner's
// credentials is always forked.
[[noreturn]] void RunCaller(const StartCase &c, Way way, const fs::path &dir)
{
    const std::string suffix = Name(way);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction handle {};
    handle.sa_handler = [](int) {};
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    const int nice = c.starter == Starter::Execl && way == Way::Fork ? 5 : 0;
    const int nullFd = open("/dev/null", O_RDWR);
    // Opened now: a caller under a limit may not be able to open it later.
    const int answerFd = open((dir / ("answer-" + suffix)).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (sigaction(SIGHUP, &ignore, nullptr) != 0 || sigaction(SIGPIPE, &ignore, nullptr) != 0 ||
        sigaction(SIGUSR1, &handle, nullptr) != 0 || sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0 ||
        setpriority(PRIO_PROCESS, 0, nice) != 0 || nullFd == -1 || answerFd == -1 ||
        dup2(nullFd, kInheritedFd) != kInheritedFd || chdir(dir.c_str()) != 0) {
        _exit(kSetUpFailed);
    }
    close(nullFd);
    {
        const std::string status = ReadFile("/proc/self/status");
        std::ofstream(dir / ("caller-" + suffix)) << StatusLine(status, "SigIgn:") << StatusLine(status, "SigBlk:");
    }
    const std::string program = c.fMissing ? (dir / "missing").string() : VXT_PROC_STATUS_PROBE;
    const std::string report = (dir / ("report-" + suffix)).string();
    const std::string status = std::to_string(c.status);

    if (c.limit == Limit::NoNewProcess) {
        // The limit binds only a process without privileges, counted by its real user.
        const rlimit none {0, 0};
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0) {
            _exit(kSetUpFailed);
        }
        const pid_t pid = fork();
        if (pid == 0) {
            _exit(0);
        }
        if (pid != -1 || errno != EAGAIN) {
            _exit(kLimitNotInForce);
        }
    } else if (c.limit == Limit::NoNewMemory) {
        // Far below what the caller already has: no new mapping at all.
        const rlimit tiny {1 << 20, 1 << 20};
        if (setrlimit(RLIMIT_AS, &tiny) != 0) {
            _exit(kSetUpFailed);
        }
        if (mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) != MAP_FAILED) {
            _exit(kLimitNotInForce);
        }
    }

    Answer answer;
    VLIBCErrorSet(0, nullptr, 0);
    if (c.starter == Starter::Execl) {
        answer.result = VLIBCProcExecl(program.c_str(), 0xAB, report.c_str(), status.c_str(), nullptr);
    } else {
        FILE *pStream = VLIBCProcPopen(program.c_str(), way == Way::Fork ? "rp" : "r", report.c_str(),
                                       status.c_str(), nullptr);
        if (pStream) {
            while (fgetc(pStream) != EOF) {
            }
            answer.result = VLIBCProcPclose(pStream);
        } else {
            answer.result = -1;
        }
    }
    answer.error = VLIBCErrorCodeGet();
    char line[64];
    const int n = snprintf(line, sizeof line, "%d %d\n", answer.result, answer.error);
    _exit(write(answerFd, line, static_cast<size_t>(n)) == n ? 0 : kSetUpFailed);
}

class StartWays : public ::testing::TestWithParam<StartCase> {};

TEST_P(StartWays, ProgramAndCallerCannotTellTheWayApart)
{
    const StartCase &c = GetParam();
    if (c.limit == Limit::NoNewMemory) {
        VXT_NEEDS_MEMORY_LIMITS();
        if (kAllocatorMapsItsOwn) {
            GTEST_SKIP() << "the sanitizer's allocator needs new mappings under a limit on the address space";
        }
    }
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());

    Answer answers[2];
    std::string reports[2];
    for (Way way : {Way::Spawn, Way::Fork}) {
        SCOPED_TRACE(Name(way));
        const pid_t caller = fork();
        if (caller == 0) {
            RunCaller(c, way, dir.path);
        }
        ASSERT_GT(caller, 0);
        int wstatus = 0;
        ASSERT_EQ(waitpid(caller, &wstatus, 0), caller);
        ASSERT_TRUE(WIFEXITED(wstatus));
        ASSERT_EQ(WEXITSTATUS(wstatus), 0) << kSetUpFailed << ": set-up failed, " << kLimitNotInForce
                                           << ": a process was made despite the limit";

        const std::string suffix = Name(way);
        Answer &answer = answers[way == Way::Spawn ? 0 : 1];
        std::ifstream(dir.path / ("answer-" + suffix)) >> answer.result >> answer.error;
        if (c.expected) {
            EXPECT_EQ(answer.result, c.expected->result);
            EXPECT_EQ(answer.error, c.expected->error);
        }

        const fs::path report = dir.path / ("report-" + suffix);
        if (c.fMissing || c.limit != Limit::None) {
            EXPECT_FALSE(fs::exists(report)) << "no program was to run to its end";
            continue;
        }
        std::string &text = reports[way == Way::Spawn ? 0 : 1];
        text = ReadFile(report);
        // Exactly the caller's ignored and blocked signals: nothing the starting left behind.
        const std::string callerStatus = "\n" + ReadFile(dir.path / ("caller-" + suffix));
        if (kStatusShowsIgnoredSignals) {
            EXPECT_EQ(StatusLine("\n" + text, "SigIgn:"), StatusLine(callerStatus, "SigIgn:")) << text;
        }
        EXPECT_EQ(StatusLine("\n" + text, "SigBlk:"), StatusLine(callerStatus, "SigBlk:")) << text;
        EXPECT_NE(text.find("fd " + std::to_string(kInheritedFd) + " /dev/null\n"), std::string::npos) << text;
        EXPECT_NE(text.find("cwd " + dir.path.string() + "\n"), std::string::npos) << text;
    }
    EXPECT_EQ(answers[0].result, answers[1].result);
    EXPECT_EQ(answers[0].error, answers[1].error);
    EXPECT_EQ(reports[0], reports[1]);
}

INSTANTIATE_TEST_SUITE_P(Programs, StartWays, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
