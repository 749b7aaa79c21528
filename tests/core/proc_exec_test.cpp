#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vlibc/error.h"
#include "vlibc/lock.h"
#include "vlibc/proc.h"

namespace fs = std::filesystem;

extern char **environ;

namespace {

// A throwaway directory, removed when the test passed.
struct TempDir {
    fs::path path;
    TempDir()
    {
        char tmpl[] = "/tmp/vxproc.XXXXXX";
        if (mkdtemp(tmpl)) {
            path = tmpl;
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

// The caller's working directory, put back after a test that changes it.
struct CwdGuard {
    fs::path saved = fs::current_path();
    ~CwdGuard() { fs::current_path(saved); }
};

// The caller's action of SIGCHLD, put back after a test that changes it.
struct SigchldGuard {
    struct sigaction saved {};
    SigchldGuard() { sigaction(SIGCHLD, nullptr, &saved); }
    ~SigchldGuard() { sigaction(SIGCHLD, &saved, nullptr); }
};

bool IsDevNull(int fd)
{
    struct stat st {};
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

// Waits for a child of VLIBCProcForkWithFlags: its exit status, -1 when it did not exit.
int ExitOf(pid_t pid)
{
    int status = 0;
    if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace

// ---- Exit statuses -------------------------------------------------------

struct CommandCase {
    const char *name;
    const char *path;
    const char *script; // for /bin/sh -c
    int execResult;     // VLIBCProcExecl / VLIBCProcExec
};

void PrintTo(const CommandCase &c, std::ostream *pOut)
{
    *pOut << c.name;
}


const CommandCase kCommands[] = {
    {"exit0", "/bin/sh", "exit 0", 0},
    {"exit3", "/bin/sh", "exit 3", 3},
    {"exit255", "/bin/sh", "exit 255", 255},
    {"killed", "/bin/sh", "kill -KILL $$", -1},
    {"missing", "/nonexistent/program", "exit 0", 255},
    {"directory", "/tmp", "exit 0", 255},
    {"notExecutable", "/etc/passwd", "exit 0", 255},
};

class ExeclCommand : public ::testing::TestWithParam<CommandCase> {};

TEST_P(ExeclCommand, ReturnsTheExitStatusOrFailure)
{
    const CommandCase &c = GetParam();
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCProcExecl(c.path, 0, "-c", c.script, nullptr), c.execResult);
    if (c.execResult == -1) {
        EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_PROCESS);
        EXPECT_STREQ(VLIBCErrorFileGet(), "proc_execl.cpp");
    } else {
        EXPECT_EQ(VLIBCErrorCodeGet(), 0);
    }

    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCProcExec(c.path, "-c", c.script, nullptr, nullptr), c.execResult);
    EXPECT_EQ(VLIBCErrorCodeGet(), c.execResult == -1 ? VLIBC_ERR_PROCESS : 0);
}

INSTANTIATE_TEST_SUITE_P(Commands, ExeclCommand, ::testing::ValuesIn(kCommands),
                         [](const auto &info) { return std::string(info.param.name); });

// Children the kernel would reap itself must still be waited for: a failed
// program must not read as success.
TEST(ProcExecl, StatusIsCollectedWhenTheCallerLetsChildrenBeReaped)
{
    SigchldGuard guard;
    struct Case {
        const char *name;
        void (*handler)(int);
        int flags;
    } cases[] = {
        {"ignored", SIG_IGN, 0},
        {"no-cld-wait", SIG_DFL, SA_NOCLDWAIT},
        {"ignored-no-cld-wait", SIG_IGN, SA_NOCLDWAIT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct sigaction act {};
        act.sa_handler = c.handler;
        act.sa_flags = c.flags;
        ASSERT_EQ(sigaction(SIGCHLD, &act, nullptr), 0);

        EXPECT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", "exit 3", nullptr), 3);
        EXPECT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", "kill -KILL $$", nullptr), -1);
        EXPECT_EQ(VLIBCProcExec("/nonexistent/program"), 255);

        struct sigaction after {};
        ASSERT_EQ(sigaction(SIGCHLD, nullptr, &after), 0);
        EXPECT_EQ(after.sa_handler, c.handler);
        EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, c.flags & SA_NOCLDWAIT);
    }
}

TEST(ProcExecl, PathIsTheFirstArgumentAndTheListEndsAtNull)
{
    // The shell's own command line shows the vector it was given.
    EXPECT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c",
                             "case \"$(tr '\\000' ' ' < /proc/$$/cmdline)\" in "
                             "'/bin/sh -c '*' a b ') exit 0;; esac; exit 1",
                             "a", "b", nullptr),
              0);

    struct Case {
        const char *name;
        const char *a3;
        const char *a4;
        int count; // $# of the shell
    } cases[] = {
        {"four", "n0", "n1", 1},
        {"null-third", nullptr, "x", 0},
        {"null-fourth", "n0", nullptr, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VLIBCProcExec("/bin/sh", "-c", "exit $#", c.a3, c.a4), c.count);
    }
}

TEST(ProcExecl, CopyRunsInTheCallersDirectoryUnlessSentToRoot)
{
    TempDir dir;
    CwdGuard cwd;
    fs::current_path(dir.path);
    std::ofstream(dir.path / "a") << "content";

    // 0xAB keeps the working directory: the relative names are the caller's.
    EXPECT_EQ(VLIBCProcExecl("/bin/cp", 0xAB, "-f", "a", "b", nullptr), 0);
    EXPECT_EQ(ReadFile(dir.path / "b"), "content");

    // 0xBB runs in "/", where there is no such "a".
    EXPECT_NE(VLIBCProcExecl("/bin/cp", 0xBB, "-f", "a", "c", nullptr), 0);
    EXPECT_FALSE(fs::exists(dir.path / "c"));
}

// A relative program name is looked up where the program starts, as exec would look it up.
TEST(ProcExecl, RelativeProgramIsFoundFromTheDirectoryItRunsIn)
{
    TempDir dir;
    CwdGuard cwd;
    fs::current_path(dir.path);

    EXPECT_EQ(VLIBCProcExecl("bin/sh", 0xBB, "-c", "exit 4", nullptr), 4);
    EXPECT_EQ(VLIBCProcExecl("bin/sh", 0xAB, "-c", "exit 4", nullptr), 255) << "no bin/sh in the caller's directory";

    fs::create_directories(dir.path / "bin");
    fs::copy_file("/bin/sh", dir.path / "bin" / "sh");
    EXPECT_EQ(VLIBCProcExecl("bin/sh", 0xAB, "-c", "exit 5", nullptr), 5);
}

// ---- What the started program gets ----------------------------------------

struct ProgramCase {
    const char *name;
    int flags;
    int callerNice; // the caller's priority when it starts the program
    const char *nice, *env, *stdio, *session; // what the program must see
    bool fCwdRoot;
    const char *inherited = "kept"; // the caller's inheritable descriptor kProgramFd
};

// An inheritable descriptor of the caller, above any the shell opens itself.
constexpr int kProgramFd = 200;

const ProgramCase kProgramCases[] = {
    {"remove-flags", 0xBB, 0, "0", "path-only", "null", "own", true},
    {"remove-flags-from-priority-5", 0xBB, 5, "0", "path-only", "null", "own", true},
    {"copy-flags", 0xAB, 0, "0", "path-only", "null", "own", false},
    {"copy-flags-from-priority-5", 0xAB, 5, "0", "path-only", "null", "own", false},
    {"no-flags", 0, 5, "5", "kept", "kept", "shared", false},
    // How flash copies run: in the caller's directory, with nothing of it open.
    {"flash-copy-flags", VLIBC_FORK_STDIO_NULL | VLIBC_FORK_CLOSE_LOCK_FILES | VLIBC_FORK_CLOSE_ALL_FDS, 0, "0", "kept",
     "null", "shared", false, "closed"},
    {"close-all-fds-from-priority-5", VLIBC_FORK_CLOSE_ALL_FDS, 5, "5", "kept", "kept", "shared", false, "closed"},
    // The child keeps a descriptor of its own through the closing (to tell its caller a failed
    // switch); the caller's are closed all the same.
    {"close-all-fds-as-owner", VLIBC_FORK_CLOSE_ALL_FDS | VLIBC_EXEC_OWNER_CREDS, 5, "5", "kept", "kept", "shared",
     false, "closed"},
};

// The program itself checks what it got (a shell reading its own /proc entry):
// exit 0 when all is as expected, else the number of the first difference.
constexpr char kProgramCheck[] =
    "[ \"$(cut -d' ' -f19 /proc/$$/stat)\" = \"$1\" ] || exit 11\n"
    "if [ \"$2\" = path-only ]; then [ \"$(tr '\\000' '\\n' < /proc/$$/environ)\" = \"PATH=$3\" ] || exit 12\n"
    "else grep -q VXTEST_MARK= /proc/$$/environ || exit 12; fi\n"
    "if [ \"$4\" = null ]; then for f in 0 1 2; do [ \"$(readlink /proc/$$/fd/$f)\" = /dev/null ] || exit 13; done\n"
    "else [ \"$(readlink /proc/$$/fd/1)\" != /dev/null ] || exit 13; fi\n"
    "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
    "if [ \"$5\" = own ]; then [ \"$sid\" = $$ ] || exit 14; else [ \"$sid\" != $$ ] || exit 14; fi\n"
    "[ \"$(readlink /proc/$$/cwd)\" = \"$6\" ] || exit 15\n"
    "if [ \"$7\" = closed ]; then [ ! -e /proc/$$/fd/$8 ] || exit 16; else [ -e /proc/$$/fd/$8 ] || exit 16; fi\n";

class ExeclProgram : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(ExeclProgram, GetsWhatItsFlagsSay)
{
    const ProgramCase &c = GetParam();
    TempDir dir;
    const std::string cwd = fs::canonical(dir.path).string();
    ASSERT_NE(getenv("PATH"), nullptr);
    const std::string path = getenv("PATH");
    // A caller of its own, so that its priority, directory and environment
    // stay with it; its standard output is a pipe, never /dev/null.
    int rgOut[2];
    ASSERT_EQ(pipe(rgOut), 0);
    const pid_t caller = fork();
    if (caller == 0) {
        dup2(rgOut[1], 1);
        if (setpriority(PRIO_PROCESS, 0, c.callerNice) != 0 || chdir(cwd.c_str()) != 0 ||
            setenv("VXTEST_MARK", "1", 1) != 0 || dup2(rgOut[1], kProgramFd) != kProgramFd) {
            _exit(100);
        }
        const std::string fd = std::to_string(kProgramFd);
        _exit(VLIBCProcExecl("/bin/sh", c.flags, "-c", kProgramCheck, "sh", c.nice, c.env, path.c_str(), c.stdio,
                             c.session, c.fCwdRoot ? "/" : cwd.c_str(), c.inherited, fd.c_str(), nullptr));
    }
    close(rgOut[1]);
    ASSERT_GT(caller, 0);
    EXPECT_EQ(ExitOf(caller), 0)
        << "11 priority, 12 environment, 13 streams, 14 session, 15 directory, 16 inherited descriptor";
    close(rgOut[0]);
}

INSTANTIATE_TEST_SUITE_P(Flags, ExeclProgram, ::testing::ValuesIn(kProgramCases),
                         [](const auto &info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A program keeps an ignored SIGCHLD across exec: it gets the caller's action.
TEST(ProcExecl, ProgramKeepsTheCallersIgnoredSigchld)
{
    SigchldGuard guard;
    for (auto [handler, ignored] : {std::pair{SIG_DFL, false}, std::pair{SIG_IGN, true}}) {
        SCOPED_TRACE(ignored ? "ignored" : "default");
        struct sigaction act {};
        act.sa_handler = handler;
        ASSERT_EQ(sigaction(SIGCHLD, &act, nullptr), 0);
        for (int flags : {0, 0xBB}) {
            EXPECT_EQ(VLIBCProcExecl("/bin/grep", flags, "-Eq", "^SigIgn:\\s*[0-9a-f]*[13579bdf][0-9a-f]{4}$",
                                     "/proc/self/status", nullptr),
                      ignored ? 0 : 1)
                << "flags " << flags;
        }
    }
}

// Every child made here closes the calling thread's lock files, also one
// whose program is started without a fork.
TEST(ProcExecl, ProgramsDoNotHoldTheThreadsLockFiles)
{
    TempDir dir;
    VLIBC_LOCK_FILE *pTable = VLIBCFileLockTableGet();
    ASSERT_NE(pTable, nullptr);
    pTable[3].stream = fopen((dir.path / "lock").c_str(), "w"); // inheritable, as such files are
    ASSERT_NE(pTable[3].stream, nullptr);
    const std::string check = "[ ! -e /proc/$$/fd/" + std::to_string(fileno(pTable[3].stream)) + " ]";

    for (int flags : {0, static_cast<int>(VLIBC_FORK_CLOSE_LOCK_FILES), 0xBB}) {
        EXPECT_EQ(VLIBCProcExecl("/bin/sh", flags, "-c", check.c_str(), nullptr), 0) << "flags " << flags;
    }
    FILE *pStream = VLIBCProcPopen("/bin/sh", "r", "-c", (check + " || echo held").c_str(), nullptr);
    ASSERT_NE(pStream, nullptr);
    char buf[16] = {};
    EXPECT_EQ(fgets(buf, sizeof buf, pStream), nullptr) << buf;
    EXPECT_EQ(VLIBCProcPclose(pStream), 0);
    EXPECT_NE(fcntl(fileno(pTable[3].stream), F_GETFD), -1) << "the caller keeps its own";

    fclose(pTable[3].stream);
    pTable[3].stream = nullptr;
}

TEST(ProcExecl, DetachedProgramCountsAsStarted)
{
    // The detached program's own status is never collected.
    EXPECT_EQ(VLIBCProcExecl("/bin/sh", VLIBC_FORK_DAEMON, "-c", "exit 7", nullptr), 0);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcExecl, RefusesBadArguments)
{
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCProcExecl(nullptr, 0, nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCProcExecl("/bin/true", INT_MIN, nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
}

// ---- Fork flags, observed from inside the child ----------------------------

struct FlagCase {
    const char *name;
    int flags;
    bool (*check)(); // runs in the child
};

void PrintTo(const FlagCase &c, std::ostream *pOut)
{
    *pOut << c.name;
}


int gMarkFd = -1;             // a descriptor of the parent without close-on-exec
std::string gParentCwd;       // the parent's working directory
std::string gParentPath;      // the parent's "PATH"

const FlagCase kFlagCases[] = {
    {"priority-zero", VLIBC_FORK_PRIORITY_ZERO,
     [] {
         errno = 0;
         return getpriority(PRIO_PROCESS, 0) == 0 && errno == 0;
     }},
    {"priority-kept", 0, [] { return getpriority(PRIO_PROCESS, 0) == 5; }},
    {"env-path-only", VLIBC_FORK_ENV_PATH_ONLY,
     [] { return environ && environ[0] && environ[0] == "PATH=" + gParentPath && !environ[1]; }},
    {"env-kept", 0, [] { return getenv("VXTEST_MARK") != nullptr; }},
    {"stdio-null", VLIBC_FORK_STDIO_NULL, [] { return IsDevNull(0) && IsDevNull(1) && IsDevNull(2); }},
    {"stdio-kept", 0, [] { return fcntl(gMarkFd, F_GETFD) != -1; }},
    {"close-all-fds", VLIBC_FORK_CLOSE_ALL_FDS,
     [] { return fcntl(gMarkFd, F_GETFD) == -1 && errno == EBADF && fcntl(2, F_GETFD) != -1; }},
    {"setsid", VLIBC_FORK_SETSID, [] { return getsid(0) == getpid(); }},
    {"session-kept", 0, [] { return getsid(0) != getpid(); }},
    {"chdir-root", VLIBC_FORK_CHDIR_ROOT, [] { return fs::current_path() == "/"; }},
    {"cwd-kept", VLIBC_FORK_SETSID, [] { return fs::current_path() == gParentCwd; }},
    {"updater-copy-flags", 0xAB,
     [] {
         return getpriority(PRIO_PROCESS, 0) == 0 && !getenv("VXTEST_MARK") && IsDevNull(1) &&
                getsid(0) == getpid() && fs::current_path() == gParentCwd;
     }},
    {"updater-remove-flags", 0xBB, [] { return IsDevNull(0) && fs::current_path() == "/"; }},
    {"exec-owner-bit-ignored", VLIBC_EXEC_OWNER_CREDS, [] { return getuid() == geteuid(); }},
};

class ForkFlags : public ::testing::TestWithParam<FlagCase> {
  protected:
    void SetUp() override
    {
        oldNice_ = getpriority(PRIO_PROCESS, 0);
        ASSERT_EQ(setpriority(PRIO_PROCESS, 0, 5), 0);
        ASSERT_EQ(setenv("VXTEST_MARK", "1", 1), 0);
        gMarkFd = fcntl(0, F_DUPFD, 200);
        ASSERT_GE(gMarkFd, 200);
        gParentCwd = fs::current_path();
        gParentPath = getenv("PATH") ? getenv("PATH") : "";
    }
    void TearDown() override
    {
        close(gMarkFd);
        unsetenv("VXTEST_MARK");
        setpriority(PRIO_PROCESS, 0, oldNice_);
    }
    int oldNice_ = 0;
};

TEST_P(ForkFlags, ChildIsPrepared)
{
    const FlagCase &c = GetParam();
    const pid_t pid = VLIBCProcForkWithFlags(c.flags);
    if (pid == 0) {
        _exit(c.check() ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ExitOf(pid), 0);
}

INSTANTIATE_TEST_SUITE_P(Flags, ForkFlags, ::testing::ValuesIn(kFlagCases),
                         [](const auto &info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(ForkWithFlags, WithoutPathTheEnvironmentIsEmpty)
{
    const std::string path = getenv("PATH") ? getenv("PATH") : "";
    ASSERT_EQ(unsetenv("PATH"), 0);
    const pid_t pid = VLIBCProcForkWithFlags(VLIBC_FORK_ENV_PATH_ONLY);
    if (pid == 0) {
        _exit(environ == nullptr || environ[0] == nullptr ? 0 : 1);
    }
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(ExitOf(pid), 0);
}

// The daemon's grandchild reports through a pipe; the caller has no child left.
TEST(ForkWithFlags, DaemonDetachesBeforeItsNewSession)
{
    int rgFds[2];
    ASSERT_EQ(pipe(rgFds), 0);
    const pid_t pid = VLIBCProcForkWithFlags(VLIBC_FORK_DAEMON | VLIBC_FORK_SETSID);
    if (pid == 0) {
        close(rgFds[0]);
        // A new session is only possible for a process that is not yet a
        // group leader: the second fork came first.
        const char answer = getsid(0) == getpid() && getppid() != 0 ? 'y' : 'n';
        (void)!write(rgFds[1], &answer, 1);
        _exit(0);
    }
    close(rgFds[1]);
    EXPECT_EQ(pid, 1);
    char answer = 0;
    EXPECT_EQ(read(rgFds[0], &answer, 1), 1);
    close(rgFds[0]);
    EXPECT_EQ(answer, 'y');
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ForkWithFlags, RefusesTheInvalidBit)
{
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCProcForkWithFlags(INT_MIN | VLIBC_FORK_STDIO_NULL), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
}

TEST(ProcFork, ChildHasItsStandardStreamsOnDevNull)
{
    const pid_t pid = VLIBCProcFork();
    if (pid == 0) {
        _exit(IsDevNull(0) && IsDevNull(1) && IsDevNull(2) ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ExitOf(pid), 0);
}

// ---- Other processes -----------------------------------------------------

// Real statuses from system(): only an exit with 0 is success, and a signal is never read as the
// 0 that bits 8 to 15 of its status hold.
TEST(ProcExitCode, ReadsAStatusAsAShellReportsIt)
{
    struct Case {
        const char *name;
        const char *command;  // run through system(); null: system()'s own failure, -1
        int code;
    };
    const Case cases[] = {
        {"exit 0", "exit 0", 0},
        {"exit 3", "exit 3", 3},
        {"exit 255", "exit 255", 255},
        {"ended by SIGKILL", "exec /bin/sh -c 'kill -KILL $$'", 128 + SIGKILL},
        {"ended by SIGTERM", "exec /bin/sh -c 'kill -TERM $$'", 128 + SIGTERM},
        {"no status", nullptr, 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int status = c.command != nullptr ? std::system(c.command) : -1;
        EXPECT_EQ(VLIBCProcExitCode(status), c.code) << "status " << status;
    }
}

TEST(ProcAlive, ExistingAndMissingProcesses)
{
    EXPECT_EQ(VLIBCProcAlive(getpid()), 1);

    // A number above the kernel's largest pid belongs to no process.
    long pidMax = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> pidMax;
    ASSERT_GT(pidMax, 0);
    EXPECT_EQ(VLIBCProcAlive(static_cast<pid_t>(pidMax + 1)), 0);

    // Asked by an unprivileged process, a process of another user still exists.
    const pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(2);
        }
        _exit(VLIBCProcAlive(1) == 1 ? 0 : 1);
    }
    EXPECT_EQ(ExitOf(pid), 0);
}

TEST(ProcReadPidFile, NumberEmptyGarbageAndMissing)
{
    TempDir dir;
    struct Case {
        const char *name;
        const char *content; // nullptr: no file
        int expected;
    } cases[] = {
        {"number", "1234\n", 1234},
        {"no-newline", "77", 77},
        {"empty", "", 0},
        {"garbage", "abc\n", 0},
        {"missing", nullptr, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir.path / c.name;
        if (c.content) {
            std::ofstream(file) << c.content;
        }
        EXPECT_EQ(VLIBCProcReadPidFile(file.c_str()), c.expected);
    }
    EXPECT_EQ(VLIBCProcReadPidFile(nullptr), -1);
}
