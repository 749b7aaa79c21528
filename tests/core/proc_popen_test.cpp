/*
 * Exercises the library's pipe functions: VLIBCProcPopen and VLIBCProcPopenArgv start a program
 * and hand back one end of a pipe as a FILE, and VLIBCProcPclose waits for that program and
 * returns its wait status. The tests check output and statuses for several commands, how argv
 * reaches the program, which mode letters are refused and which standard streams each routes, and
 * how the caller's SIGCHLD action is changed while pipes are open and handed back afterwards.
 * Other tests read /proc to check that a program holds no pipe end but its own, also under several
 * threads, and that close-on-exec follows the mode. The helpers read streams, make scratch
 * directories, bound run time with SIGALRM and look up a pipe's pid in the library's list under
 * its lock.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <sched.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vlibc/error.h"
#include "vxtesting/emulation.h"
#include "vlibc/proc.h"

// The library's list of open pipes, walked by PipeProgram only between VLIBCProcPopenLock and
// VLIBCProcPopenUnlock.
extern VLIBC_POPEN_ENTRY *gpPopenList;

namespace fs = std::filesystem;

namespace {

// Reads until fread returns 0, at end of file or on error, so on a read pipe it returns only once
// every holder of the write end has closed it.
std::string ReadAll(FILE *pStream)
{
    std::string text;
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, pStream)) > 0) {
        text.append(buf, n);
    }
    return text;
}

struct TempDir {
    fs::path path;
    TempDir()
    {
        // mkdtemp fills in the six X's in place; when it fails, path stays empty and the
        // destructor removes nothing.
        char tmpl[] = "/tmp/vxpopen.XXXXXX";
        if (mkdtemp(tmpl)) {
            path = tmpl;
        }
    }
    ~TempDir()
    {
        // A failed test keeps its directory so its files can be inspected.
        if (!path.empty() && !::testing::Test::HasFailure()) {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }
};

// Ends the test program when a test that would otherwise hang for good has not
// finished in time: a regression then fails instead of stalling the suite.
struct Watchdog {
    explicit Watchdog(unsigned seconds)
    {
        struct sigaction act {};
        // The handler uses only write and _exit, which are async-signal-safe, because the alarm
        // may interrupt any code; exit code 3 makes the stall show as a failure.
        act.sa_handler = [](int) {
            static const char kText[] = "watchdog: the test did not finish, a pipe's program never ended\n";
            (void)!write(2, kText, sizeof(kText) - 1);
            _exit(3);
        };
        sigaction(SIGALRM, &act, nullptr);
        // There is one alarm per process, so a second Watchdog replaces the first's deadline, and
        // the destructor's alarm(0) cancels whichever is pending.
        alarm(seconds);
    }
    ~Watchdog() { alarm(0); }
};

// The caller's action of SIGCHLD, put back after a test that changes it.
struct SigchldGuard {
    struct sigaction saved {};
    // Saving at construction means any ASSERT that leaves the test early still restores the action
    // in the destructor.
    SigchldGuard() { sigaction(SIGCHLD, nullptr, &saved); }
    ~SigchldGuard() { sigaction(SIGCHLD, &saved, nullptr); }
};

void SetSigchld(void (*handler)(int), int flags = 0)
{
    struct sigaction act {};
    act.sa_handler = handler;
    act.sa_flags = flags;
    // An ASSERT in a void helper returns only from the helper; the calling test carries on after
    // the failure is recorded.
    ASSERT_EQ(sigaction(SIGCHLD, &act, nullptr), 0);
}

// Whether the process's descriptor is marked close-on-exec.
bool CloseOnExec(pid_t pid, const char *szFd)
{
    // The fdinfo file holds a line 'flags:' followed by the open flags in octal, hence std::oct; a
    // descriptor marked close-on-exec shows O_CLOEXEC there.
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + szFd);
    std::string key;
    while (info >> key) {
        if (key == "flags:") {
            unsigned long flags = 0;
            info >> std::oct >> flags;
            return (flags & O_CLOEXEC) != 0;
        }
    }
    // A missing or unreadable file, as once the process has ended, counts as not close-on-exec.
    return false;
}

// The pipe inodes that process pid holds open, whatever the descriptor, leaving out those marked
// close-on-exec: a program seen while its exec is still under way holds them only until the exec
// closes them.
std::vector<ino_t> PipesHeldBy(pid_t pid)
{
    std::vector<ino_t> inodes;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *pDir = opendir(dir.c_str());
    // A process that has already ended has no fd directory, which gives an empty list.
    if (!pDir) {
        return inodes;
    }
    while (const dirent *pEnt = readdir(pDir)) {
        struct stat st {};
        // stat follows each /proc link to the open object, so st_ino is the pipe's inode, the same
        // number fstat gives for the caller's end; the '.' test skips . and ..
        if (pEnt->d_name[0] != '.' && stat((dir + "/" + pEnt->d_name).c_str(), &st) == 0 && S_ISFIFO(st.st_mode) &&
            !CloseOnExec(pid, pEnt->d_name)) {
            inodes.push_back(st.st_ino);
        }
    }
    closedir(pDir);
    return inodes;
}

// The pid of a pipe's program, found in the process-wide list.
pid_t PipeProgram(FILE *pStream)
{
    VLIBCProcPopenLock();
    pid_t pid = -1;
    // There is no break, so if several entries named the stream, the last one's pid would be
    // returned; -1 stays when none does.
    for (const VLIBC_POPEN_ENTRY *pEntry = gpPopenList; pEntry; pEntry = pEntry->next) {
        if (pEntry->stream == pStream) {
            pid = pEntry->pid;
        }
    }
    VLIBCProcPopenUnlock();
    return pid;
}

// Waits until pid runs program (not the copy of the caller before its exec).
void AwaitProgram(pid_t pid, const char *program)
{
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    // /proc/pid/exe shows the resolved path, so the program is resolved too: where /bin links to
    // /usr/bin, /bin/cat has to match /usr/bin/cat.
    const std::string target = fs::canonical(program).string();
    for (;;) {
        char buf[PATH_MAX];
        // readlink does not end the buffer with a NUL, hence the explicit length; the loop has no
        // bound of its own, and callers rely on a Watchdog.
        const ssize_t n = readlink(exe.c_str(), buf, sizeof(buf) - 1);
        if (n > 0 && std::string(buf, static_cast<size_t>(n)) == target) {
            return;
        }
        sched_yield();
    }
}

} // namespace

// ---- Statuses ----------------------------------------------------------------

struct PipeCase {
    const char *name;
    const char *path;
    const char *script;
    const char *output;
    // A normal exit with code n gives n << 8 (exit 3 gives 768); a program killed by a signal
    // gives the signal number.
    int status; // as waitpid gives it
};

// Makes gtest print a failing case by its name instead of its raw bytes.
void PrintTo(const PipeCase &c, std::ostream *pOut)
{
    *pOut << c.name;
}


// The last three paths cannot be run, yet the open is expected to return a stream and the close an
// exit status of 127 rather than an error.
const PipeCase kPipeCommands[] = {
    {"exit0", "/bin/sh", "echo hello; exit 0", "hello\n", 0},
    {"exit3", "/bin/sh", "echo three; exit 3", "three\n", 3 << 8},
    {"exit255", "/bin/sh", "exit 255", "", 255 << 8},
    {"killed", "/bin/sh", "kill -KILL $$", "", SIGKILL},
    {"missing", "/nonexistent/program", "", "", 127 << 8},
    {"directory", "/tmp", "", "", 127 << 8},
    {"notExecutable", "/etc/passwd", "", "", 127 << 8},
};

class PopenCommand : public ::testing::TestWithParam<PipeCase> {};

TEST_P(PopenCommand, ReadsTheOutputAndReturnsTheWaitStatus)
{
    const PipeCase &c = GetParam();
    FILE *pStream = VLIBCProcPopen(c.path, "r", "-c", c.script, nullptr);
    ASSERT_NE(pStream, nullptr);
    EXPECT_EQ(ReadAll(pStream), c.output);
    EXPECT_EQ(VLIBCProcPclose(pStream), c.status);
}

// The lambda names each instance after its case, for example
// Commands/PopenCommand.ReadsTheOutputAndReturnsTheWaitStatus/exit3.
INSTANTIATE_TEST_SUITE_P(Commands, PopenCommand, ::testing::ValuesIn(kPipeCommands),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ProcPopen, ArgvIsPassedUnchanged)
{
    // sh -c takes the word after the script as $0 and the next one as $1, so $0 is 'one' and $1 is
    // unset, giving 'one ' plus a newline; argv[0] 'zero' never shows.
    char *const argv[] = {const_cast<char *>("zero"), const_cast<char *>("-c"),
                          const_cast<char *>("echo \"$0 $1\""), const_cast<char *>("one"), nullptr};
    FILE *pStream = VLIBCProcPopenArgv("/bin/sh", "r", argv);
    ASSERT_NE(pStream, nullptr);
    EXPECT_EQ(ReadAll(pStream), "one \n") << "argv[0] is the shell's own name, not $0";
    EXPECT_EQ(VLIBCProcPclose(pStream), 0);

    // VLIBCProcPopen makes the path the program's first argument.
    pStream = VLIBCProcPopen("/bin/sh", "r", "-c", "tr '\\000' ' ' < /proc/$$/cmdline", nullptr);
    ASSERT_NE(pStream, nullptr);
    EXPECT_EQ(ReadAll(pStream), "/bin/sh -c tr '\\000' ' ' < /proc/$$/cmdline ");
    EXPECT_EQ(VLIBCProcPclose(pStream), 0);
}

TEST(ProcPopen, StatusIsCollectedWhenTheCallerIgnoresChildren)
{
    struct sigaction saved {};
    sigaction(SIGCHLD, nullptr, &saved);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // With SIGCHLD ignored the kernel reaps children at once, so these statuses can only be
    // collected if the action is changed while the two pipes are open.
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, nullptr), 0);

    FILE *pFirst = VLIBCProcPopen("/bin/sh", "r", "-c", "exit 3", nullptr);
    FILE *pSecond = VLIBCProcPopen("/bin/sh", "r", "-c", "exit 4", nullptr);
    ASSERT_NE(pFirst, nullptr);
    ASSERT_NE(pSecond, nullptr);
    EXPECT_EQ(ReadAll(pFirst), "");
    EXPECT_EQ(ReadAll(pSecond), "");
    EXPECT_EQ(VLIBCProcPclose(pFirst), 3 << 8);
    EXPECT_EQ(VLIBCProcPclose(pSecond), 4 << 8);

    struct sigaction after {};
    sigaction(SIGCHLD, nullptr, &after);
    // Two pipes are open at once so that closing the first must not hand the action back early.
    EXPECT_EQ(after.sa_handler, SIG_IGN) << "the caller's action comes back with the last pipe";
    sigaction(SIGCHLD, &saved, nullptr);
}

void CountSigchld(int) {}

// The caller's action while a pipe is open and after it: an action the caller
// set meanwhile is the caller's and stays; one that reaps children does not
// keep the programs started after it from being waited for.
TEST(ProcPopen, ActionTheCallerSetWhileAPipeWasOpenStays)
{
    SigchldGuard guard;
    struct Case {
        const char *name;
        bool fChange;       // the caller sets later while the pipe is open
        void (*later)(int);
        int laterFlags;     // besides SA_RESTART
        void (*expected)(int);
    } cases[] = {
        {"unchanged", false, nullptr, 0, SIG_IGN},
        {"handler-set", true, CountSigchld, 0, CountSigchld},
        {"ignored-again", true, SIG_IGN, 0, SIG_IGN},
        {"no-cld-wait-set", true, SIG_DFL, SA_NOCLDWAIT, SIG_DFL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from SIG_IGN with no flags, which is why the unchanged case expects no
        // flags at the end.
        SetSigchld(SIG_IGN);
        FILE *pStream = VLIBCProcPopen("/bin/cat", "w", nullptr);
        ASSERT_NE(pStream, nullptr);
        struct sigaction during {};
        sigaction(SIGCHLD, nullptr, &during);
        EXPECT_EQ(during.sa_handler, SIG_DFL) << "children stay waitable while the pipe is open";
        if (c.fChange) {
            SetSigchld(c.later, SA_RESTART | c.laterFlags);
        }
        // Programs started after the change, while the first pipe is still open.
        EXPECT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", "exit 3", nullptr), 3);
        FILE *pLater = VLIBCProcPopen("/bin/sh", "r", "-c", "exit 5", nullptr);
        ASSERT_NE(pLater, nullptr);
        EXPECT_EQ(ReadAll(pLater), "");
        EXPECT_EQ(VLIBCProcPclose(pLater), 5 << 8);
        EXPECT_EQ(VLIBCProcExec("/bin/sh", "-c", "exit 7"), 7);

        EXPECT_EQ(VLIBCProcPclose(pStream), 0);
        struct sigaction after {};
        sigaction(SIGCHLD, nullptr, &after);
        EXPECT_EQ(after.sa_handler, c.expected);
        // SIG_DFL with SA_NOCLDWAIT also makes the kernel reap children, so that case checks both
        // that later programs are still waited for and that the caller's own flags survive the
        // close.
        EXPECT_EQ(after.sa_flags & (SA_RESTART | SA_NOCLDWAIT), c.fChange ? SA_RESTART | c.laterFlags : 0)
            << "the caller's own flags";
    }
}

// A caller that ignores SIGCHLD never waits for its children: one that ends
// while a pipe keeps children waitable must not stay a zombie afterwards.
TEST(ProcPopen, CallersChildEndedWhileAPipeWasOpenIsReaped)
{
    Watchdog watchdog(60);
    SigchldGuard guard;
    for (int flags : {0, SA_NOCLDWAIT}) {
        SCOPED_TRACE(flags ? "SA_NOCLDWAIT" : "SIG_IGN");
        // Ignoring SIGCHLD and setting SA_NOCLDWAIT are the two ways a caller asks to keep no
        // zombies.
        SetSigchld(flags ? SIG_DFL : SIG_IGN, flags);
        FILE *pStream = VLIBCProcPopen("/bin/cat", "w", nullptr);
        ASSERT_NE(pStream, nullptr);
        const pid_t child = fork();
        if (child == 0) {
            _exit(0);
        }
        ASSERT_GT(child, 0);
        siginfo_t info {};
        // WNOWAIT leaves the child as a zombie; with WNOHANG si_pid stays 0 until the child has
        // ended, so the loop spins until then.
        while (info.si_pid != child) { // until it is a zombie, left in place
            ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT), 0);
        }
        EXPECT_EQ(VLIBCProcPclose(pStream), 0);
        info = {};
        // After the close the zombie is expected to be gone, so waitid finds no such child and
        // fails with ECHILD.
        EXPECT_EQ(waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT), -1) << "still a zombie";
        EXPECT_EQ(errno, ECHILD);
    }
}

// The program gets the caller's action, an ignored SIGCHLD included.
TEST(ProcPopen, ProgramKeepsTheCallersIgnoredSigchld)
{
    SigchldGuard guard;
    for (bool fIgnored : {false, true}) {
        SCOPED_TRACE(fIgnored ? "ignored" : "default");
        SetSigchld(fIgnored ? SIG_IGN : SIG_DFL);
        // grep reads its own status file, whose SigIgn line is a hex mask with bit n-1 set for
        // each ignored signal n; with SIGCHLD as 17 that is bit 16.
        FILE *pStream = VLIBCProcPopen("/bin/grep", "r", "^SigIgn:", "/proc/self/status", nullptr);
        ASSERT_NE(pStream, nullptr);
        const std::string line = ReadAll(pStream);
        EXPECT_EQ(VLIBCProcPclose(pStream), 0);
        // No letter of 'SigIgn' is a hex digit, so find_first_of lands on the mask itself; stoull
        // stops at the newline.
        const unsigned long long mask = std::stoull(line.substr(line.find_first_of("0123456789abcdef")), nullptr, 16);
        EXPECT_EQ((mask >> (SIGCHLD - 1)) & 1, fIgnored ? 1U : 0U) << line;
    }
}

// ---- Modes -----------------------------------------------------------------

TEST(ProcPopen, RefusesBadModesAndArguments)
{
    char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
    // Each of these gives both directions, none, or a letter the accepted modes below do not use.
    for (const char *mode : {"rw", "", "e", "rx", "R", "wr", "Bp"}) {
        SCOPED_TRACE(mode);
        // The error is cleared first so that the code read afterwards can only come from this
        // call.
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCProcPopenArgv("/bin/true", mode, argv), nullptr);
        EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    }
    struct Case {
        const char *name;
        const char *path;
        const char *mode;
        char *const *argv;
    } cases[] = {{"no-path", nullptr, "r", argv}, {"no-mode", "/bin/true", nullptr, argv}, {"no-argv", "/bin/true", "r", nullptr}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCProcPopenArgv(c.path, c.mode, c.argv), nullptr);
        EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    }
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCProcPopen(nullptr, "r", nullptr), nullptr);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCProcPclose(nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
}

TEST(ProcPopen, ModeLettersChooseTheStreamsInThePipe)
{
    struct Case {
        const char *mode;
        const char *output;
    } cases[] = {
        {"r", "out\n"}, {"rr", "out\n"}, {"rB", "out\nerr\n"}, {"Br", "out\nerr\n"},
        {"rE", "err\n"}, {"rBE", "err\n"}, {"rEB", "out\nerr\n"}, {"re", "out\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        // Descriptor 0 is /dev/null, so the read finds nothing.
        FILE *pStream = VLIBCProcPopen("/bin/sh", c.mode, "-c", "read x && echo stdin; echo out; echo err >&2",
                                       nullptr);
        ASSERT_NE(pStream, nullptr);
        EXPECT_EQ(ReadAll(pStream), c.output);
        EXPECT_EQ(VLIBCProcPclose(pStream), 0);
    }
}

TEST(ProcPopen, WritePipeFeedsTheProgramsInput)
{
    TempDir dir;
    for (const char *mode : {"w", "wB", "wE", "we"}) {
        SCOPED_TRACE(mode);
        const fs::path out = dir.path / "out";
        // Standard output and error go to /dev/null: the file only gets what is redirected.
        FILE *pStream = VLIBCProcPopen("/bin/sh", mode, "-c", "cat > \"$0\"; echo lost; echo lost >&2",
                                       out.c_str(), nullptr);
        ASSERT_NE(pStream, nullptr);
        fputs("data\n", pStream);
        // The close ends cat's input and waits for it, so the file is complete when it is read.
        EXPECT_EQ(VLIBCProcPclose(pStream), 0);
        std::ifstream in(out);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "data\n");
    }
}

// ---- Descriptors -----------------------------------------------------------

TEST(ProcPopen, LaterProgramsDoNotHoldEarlierPipes)
{
    for (bool fFirstClosedFirst : {true, false}) {
        SCOPED_TRACE(fFirstClosedFirst ? "first closed first" : "second closed first");
        FILE *pFirst = VLIBCProcPopen("/bin/cat", "w", nullptr);
        ASSERT_NE(pFirst, nullptr);
        struct stat firstPipe {};
        // The inode of the first pipe, looked for below in the second program's descriptor list.
        ASSERT_EQ(fstat(fileno(pFirst), &firstPipe), 0);

        // The second program lists its own descriptors.
        FILE *pList = VLIBCProcPopen("/bin/ls", "r", "-l", "/proc/self/fd/", nullptr);
        ASSERT_NE(pList, nullptr);
        const std::string fds = ReadAll(pList);
        EXPECT_EQ(VLIBCProcPclose(pList), 0);
        const std::string inode = "pipe:[" + std::to_string(firstPipe.st_ino) + "]";
        ASSERT_EQ(fds.find(inode), std::string::npos) << fds;

        // Each cat ends only when no one else holds its input open.
        FILE *pSecond = VLIBCProcPopen("/bin/cat", "w", nullptr);
        ASSERT_NE(pSecond, nullptr);
        // Both orders are tried; closing the first while the second cat still runs would never end
        // if that cat held a copy of the first's write end.
        if (fFirstClosedFirst) {
            EXPECT_EQ(VLIBCProcPclose(pFirst), 0);
            EXPECT_EQ(VLIBCProcPclose(pSecond), 0);
        } else {
            EXPECT_EQ(VLIBCProcPclose(pSecond), 0);
            EXPECT_EQ(VLIBCProcPclose(pFirst), 0);
        }
    }
}

// Threads open and close pipes in random order: no program may hold another
// pipe's end, or two programs wait for each other's input and both closes
// wait for ever.
TEST(ProcPopen, PipesOfSeveralThreadsStayApart)
{
    VXT_NEEDS_THREADED_FORKS();
    Watchdog watchdog(120);
    constexpr int kThreads = 4;
    constexpr int kRounds = 100;
    constexpr int kPipes = 3;
    // Pipes the test program was started with are everybody's.
    const std::vector<ino_t> inherited = PipesHeldBy(getpid());
    std::vector<std::string> failures[kThreads];
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures, &inherited] {
            // Seeded by the thread's index, so each thread's close order repeats from run to run.
            std::mt19937 random(static_cast<unsigned>(t) + 1);
            for (int round = 0; round < kRounds; ++round) {
                std::vector<FILE *> streams;
                for (int i = 0; i < kPipes; ++i) {
                    FILE *pStream = VLIBCProcPopen("/bin/cat", "w", nullptr);
                    if (!pStream) {
                        failures[t].push_back("open failed");
                        continue;
                    }
                    streams.push_back(pStream);
                    struct stat own {};
                    fstat(fileno(pStream), &own);
                    const pid_t pid = PipeProgram(pStream);
                    // Until the child has run cat, it is a copy of this process; waiting for the
                    // exec means only ends that survive it are counted.
                    AwaitProgram(pid, "/bin/cat");
                    // Any pipe besides the program's own and the inherited ones is recorded as a
                    // fault.
                    for (ino_t inode : PipesHeldBy(pid)) {
                        if (inode != own.st_ino &&
                            std::find(inherited.begin(), inherited.end(), inode) == inherited.end()) {
                            failures[t].push_back("a program holds another pipe");
                        }
                    }
                }
                // Closing in random order mixes closes and opens across threads, the case where a
                // stray end would make two closes wait for each other.
                std::shuffle(streams.begin(), streams.end(), random);
                for (FILE *pStream : streams) {
                    if (VLIBCProcPclose(pStream) != 0) {
                        failures[t].push_back("close failed");
                    }
                }
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        // gtest builds the message, front() included, only when the check fails, that is when the
        // list is not empty.
        EXPECT_TRUE(failures[t].empty()) << "thread " << t << ": " << failures[t].size() << " faults, first: "
                                         << failures[t].front();
    }
}

TEST(ProcPopen, CallersEndStaysOpenAcrossExecUnlessAsked)
{
    // 're' asks for the caller's end to be close-on-exec, so a program started by plain exec no
    // longer has it and [ -e ] exits 1.
    for (auto [mode, inherited] : {std::pair{"r", true}, std::pair{"re", false}}) {
        SCOPED_TRACE(mode);
        FILE *pStream = VLIBCProcPopen("/bin/cat", mode, nullptr);
        ASSERT_NE(pStream, nullptr);
        const std::string check = "[ -e /proc/$$/fd/" + std::to_string(fileno(pStream)) + " ]";
        // Started by other means: a plain fork and exec of the caller.
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", check.c_str(), static_cast<char *>(nullptr));
            // Reached only if the exec fails; 127 then fails the check for both modes.
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(WEXITSTATUS(status), inherited ? 0 : 1);
        EXPECT_EQ(VLIBCProcPclose(pStream), 0);
    }
}

TEST(ProcPclose, StreamNotOpenedHereIsLeftOpen)
{
    // tmpfile gives a stream the library never opened: the close is expected to refuse it with
    // VLIBC_ERR_PCLOSE, record proc_popen.cpp as the error's file, and leave the descriptor open,
    // so F_GETFD does not fail.
    FILE *pFile = tmpfile();
    ASSERT_NE(pFile, nullptr);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCProcPclose(pFile), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_PCLOSE);
    EXPECT_STREQ(VLIBCErrorFileGet(), "proc_popen.cpp");
    EXPECT_NE(fcntl(fileno(pFile), F_GETFD), -1);
    fclose(pFile);
}
