// Programs started by every way the process helpers have, while other threads of the caller take
// the C library's locks over and over: the environment's (setenv), the system log's (syslog) and
// the allocator's (malloc). A child that needed one of those locks between its fork and its exec
// would wait for ever for a thread it does not have, and its caller with it. And while another
// thread forks children that run no program: each holds every descriptor the caller had open at
// its fork, so a start that waited for a pipe's end would wait as long as such a child lives. Runs
// inside the appliance sandbox: whatever a failed run leaves waiting ends with it, and the system
// log there is the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <pwd.h>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vlibc/proc.h"
#include "vxtesting/appliance.h"

namespace fs = std::filesystem;

extern char **environ;

namespace {

constexpr uid_t kNobody = 65534;

// A uid without an entry in the user database.
uid_t UnknownUid()
{
    uid_t uid = 4000123;
    while (getpwuid(uid)) {
        ++uid;
    }
    return uid;
}

// Which start the program is in, for the watchdog's line.
std::atomic<int> gStarted {0};

// Ends the test program when a start never returns: the line says how many had.
struct Watchdog {
    explicit Watchdog(unsigned seconds)
    {
        struct sigaction act {};
        act.sa_handler = [](int) {
            char line[96];
            const int n = snprintf(line, sizeof line, "watchdog: start %d never returned\n", gStarted.load());
            (void)!write(2, line, static_cast<size_t>(n));
            _exit(3);
        };
        sigaction(SIGALRM, &act, nullptr);
        alarm(seconds);
    }
    ~Watchdog() { alarm(0); }
};

// The system log goes nowhere while the threads flood it (syslog still takes its lock for every
// line), and comes back afterwards.
struct SyslogAside {
    SyslogAside()
    {
        closelog();
        fSet = rename("/dev/log", "/dev/log.aside") == 0;
    }
    ~SyslogAside()
    {
        if (fSet) {
            rename("/dev/log.aside", "/dev/log");
        }
        closelog();
    }
    bool fSet = false;
};

// Three threads that take the C library's locks until told to stop.
class LockTakers {
public:
    LockTakers()
    {
        // The variable exists before the threads start: setenv then replaces its value in place.
        // Growing the environment moves its array, under any other thread reading it (the
        // library reads "PATH" in the caller), which no caller can make safe.
        setenv("VXT_STRESS", "0", 1);
        threads_.emplace_back([this] {
            for (unsigned n = 0; !stop_; ++n) {
                setenv("VXT_STRESS", n % 2 ? "odd" : "even", 1);
                ++turns_[0];
            }
        });
        threads_.emplace_back([this] {
            for (unsigned n = 0; !stop_; ++n) {
                syslog(LOG_DEBUG, "stress line %u", n);
                ++turns_[1];
            }
        });
        threads_.emplace_back([this] {
            std::mt19937 random(7);
            for (; !stop_;) {
                void *p = malloc(1 + random() % 65536);
                free(p);
                ++turns_[2];
            }
        });
    }
    ~LockTakers()
    {
        stop_ = true;
        for (std::thread &thread : threads_) {
            thread.join();
        }
        unsetenv("VXT_STRESS");
    }
    // Every thread ran its loop at least once.
    bool AllTurned() const { return turns_[0] > 0 && turns_[1] > 0 && turns_[2] > 0; }

private:
    std::atomic<bool> stop_ {false};
    std::atomic<long> turns_[3] {};
    std::vector<std::thread> threads_;
};

// The wait status of a child, -1 when the wait failed.
int Wait(pid_t pid)
{
    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited == -1 && errno == EINTR);
    return waited == pid ? status : -1;
}

// A pipe's program run to its end: the status of VLIBCProcPclose, -2 when no pipe was opened.
// After a fork made by the library: the child runs /bin/true at once, with nothing but system
// calls, and the parent waits for it. -1 when the fork failed.
int ForkThenExecTrue(pid_t pid)
{
    static char szTrue[] = "/bin/true";
    static char *const rgTrueArgv[] = {szTrue, nullptr};
    if (pid == 0) {
        execve(szTrue, rgTrueArgv, environ);
        _exit(127);
    }
    return pid > 0 ? Wait(pid) : -1;
}

int PipeToEnd(const char *path, const char *mode)
{
    FILE *pStream = VLIBCProcPopen(path, mode, nullptr);
    if (!pStream) {
        return -2;
    }
    while (fgetc(pStream) != EOF) {
    }
    return VLIBCProcPclose(pStream);
}

// A thread that forks children which run no program, as a worker pool of the caller might. A child
// lives until every start that may have been under way at its fork has returned, so a start that
// waited for one of them to close what it inherited would never return. At most a few live at once.
class ForkerWithoutExec {
public:
    ForkerWithoutExec() : thread_([this] { Run(); }) {}
    ~ForkerWithoutExec()
    {
        stop_ = true;
        thread_.join();
    }
    // The caller's starts, counted from 1: before each start, and once it has returned.
    void Starting(int start) { started_ = start; }
    void Returned(int start) { returned_ = start; }
    // Children forked while a start was under way.
    long ForkedDuringStarts() const { return duringStarts_; }

private:
    static constexpr size_t kAlive = 8;
    static constexpr int kLifeSeconds = 600; // the bound of a child nobody ends

    // Child only: system calls until it is ended.
    [[noreturn]] static void Linger()
    {
        const timespec second {1, 0};
        for (int n = 0; n < kLifeSeconds; ++n) {
            nanosleep(&second, nullptr);
        }
        _exit(0);
    }

    void Run()
    {
        std::vector<std::pair<pid_t, int>> alive; // a child, and the last start under way at its fork
        while (!stop_) {
            std::erase_if(alive, [this](const std::pair<pid_t, int> &child) {
                if (returned_ < child.second) {
                    return false;
                }
                End(child.first);
                return true;
            });
            if (alive.size() >= kAlive) {
                usleep(100);
                continue;
            }
            const bool fUnderWay = started_ != returned_;
            const pid_t pid = fork();
            if (pid == 0) {
                Linger();
            }
            if (pid > 0) {
                alive.emplace_back(pid, started_.load());
                duringStarts_ += fUnderWay;
            }
        }
        for (const std::pair<pid_t, int> &child : alive) {
            End(child.first);
        }
    }

    static void End(pid_t pid)
    {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
        }
    }

    std::atomic<bool> stop_ {false};
    std::atomic<int> started_ {0};
    std::atomic<int> returned_ {0};
    std::atomic<long> duringStarts_ {0};
    std::thread thread_;
};

// The calling thread (capabilities are a thread's own) without CAP_SETGID in effect while this
// lives: every child it forks is refused its group switch. Other threads keep theirs.
class NoSetgidInThisThread {
public:
    NoSetgidInThisThread()
    {
        if (syscall(SYS_capget, &header_, data_) == 0) {
            data_[0].effective &= ~(1U << CAP_SETGID);
            fSet = syscall(SYS_capset, &header_, data_) == 0;
        }
    }
    ~NoSetgidInThisThread()
    {
        if (fSet) {
            data_[0].effective |= 1U << CAP_SETGID;
            syscall(SYS_capset, &header_, data_);
        }
    }
    bool fSet = false;

private:
    __user_cap_header_struct header_ {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data_[2] {};
};

// The system-log lines since `from` that are exactly `text`.
size_t LoggedSince(size_t from, const std::string &text)
{
    const std::vector<std::string> lines = vxt::SandboxRawSyslogLines();
    size_t count = 0;
    for (size_t i = from; i < lines.size(); ++i) {
        count += vxt::ParseSyslogLine(lines[i]).message == text;
    }
    return count;
}

struct Way {
    const char *name;
    std::function<int()> start; // what the start answered
    int expected;
    bool fRefused = false; // the child's group switch is refused, and that is logged once
};

}  // namespace

TEST(ProcStartBesideThreads, EveryStartCompletes)
{
    ASSERT_TRUE(vxt::InSandbox());

    // Copies of a program that exits 0: one the user nobody owns, and one whose owner has no
    // entry in the user database, so that its credential switch fails and is logged.
    char szDir[] = "/tmp/start-threads.XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    ASSERT_EQ(chmod(szDir, 0755), 0);
    const fs::path nobodys = fs::path(szDir) / "true-nobody";
    const fs::path strangers = fs::path(szDir) / "true-stranger";
    for (const fs::path &copy : {nobodys, strangers}) {
        fs::copy_file("/bin/true", copy);
        ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    }
    ASSERT_EQ(chown(nobodys.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown(strangers.c_str(), UnknownUid(), 0), 0);
    static std::string s_nobodys, s_strangers;
    s_nobodys = nobodys;
    s_strangers = strangers;

    // Prepared before any fork: the test's own children only make system calls until exec.
    constexpr int kCopy = 0xBB; // priority 0, "PATH" only, lock files, /dev/null, session, "/"

    const Way ways[] = {
        {"execl spawned", [] { return VLIBCProcExecl("/bin/true", kCopy, nullptr); }, 0},
        // A caller at another priority than 0 is forked: a spawned child cannot change it.
        {"execl forked",
         [] {
             setpriority(PRIO_PROCESS, 0, 5);
             const int result = VLIBCProcExecl("/bin/true", kCopy, nullptr);
             setpriority(PRIO_PROCESS, 0, 0);
             return result;
         },
         0},
        {"execl as the program's owner",
         [] { return VLIBCProcExecl(s_nobodys.c_str(), kCopy | VLIBC_EXEC_OWNER_CREDS, nullptr); }, 0},
        {"execl as an owner without entry",
         [] { return VLIBCProcExecl(s_strangers.c_str(), kCopy | VLIBC_EXEC_OWNER_CREDS, nullptr); }, 255},
        {"execl detached", [] { return VLIBCProcExecl("/bin/true", kCopy | VLIBC_FORK_DAEMON, nullptr); }, 0},
        {"fork with flags, then exec",
         [] { return ForkThenExecTrue(VLIBCProcForkWithFlags(kCopy | VLIBC_FORK_CLOSE_ALL_FDS)); }, 0},
        {"plain fork, then exec", [] { return ForkThenExecTrue(VLIBCProcFork()); }, 0},
        {"pipe spawned", [] { return PipeToEnd("/bin/true", "r"); }, 0},
        {"pipe as the program's owner", [] { return PipeToEnd(s_nobodys.c_str(), "rp"); }, 0},
        {"pipe as an owner without entry", [] { return PipeToEnd(s_strangers.c_str(), "rp"); }, 127 << 8},
    };
    constexpr int kRounds = 150;

    std::vector<std::string> failures;
    int completed = 0;
    {
        Watchdog watchdog(300);
        SyslogAside aside;
        ASSERT_TRUE(aside.fSet);
        LockTakers takers;
        for (int round = 0; round < kRounds; ++round) {
            for (const Way &way : ways) {
                ++gStarted;
                const int result = way.start();
                ++completed;
                if (result != way.expected) {
                    failures.push_back(std::string(way.name) + " answered " + std::to_string(result));
                }
            }
        }
        EXPECT_TRUE(takers.AllTurned());
    }
    EXPECT_EQ(completed, kRounds * static_cast<int>(std::size(ways)));
    EXPECT_TRUE(failures.empty()) << failures.size() << " starts answered wrongly, first: " << failures.front();
    if (!HasFailure()) {
        fs::remove_all(szDir);
    }
}

TEST(ProcStartBesideThreads, ChildrenThatRunNoProgramHoldNoStart)
{
    ASSERT_TRUE(vxt::InSandbox());

    char szDir[] = "/tmp/start-forker.XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    ASSERT_EQ(chmod(szDir, 0755), 0);
    const fs::path nobodys = fs::path(szDir) / "true-nobody";
    fs::copy_file("/bin/true", nobodys);
    ASSERT_EQ(chmod(nobodys.c_str(), 0755), 0);
    ASSERT_EQ(chown(nobodys.c_str(), kNobody, kNobody), 0);
    static std::string s_nobodys;
    s_nobodys = nobodys;
    const std::string refusal = "ERROR: initgroups(nobody, 65534) [Operation not permitted]";

    constexpr int kCopy = 0xBB;

    // A pipe's program is not read to its end here: that end comes only once every holder of the
    // other end is gone, also a child of the other thread; waiting for it is the reader's choice.
    const Way ways[] = {
        {"execl spawned", [] { return VLIBCProcExecl("/bin/true", kCopy, nullptr); }, 0},
        {"execl forked",
         [] {
             setpriority(PRIO_PROCESS, 0, 5);
             const int result = VLIBCProcExecl("/bin/true", kCopy, nullptr);
             setpriority(PRIO_PROCESS, 0, 0);
             return result;
         },
         0},
        {"execl, groups refused",
         [] { return VLIBCProcExecl(s_nobodys.c_str(), kCopy | VLIBC_EXEC_OWNER_CREDS, nullptr); }, 255, true},
        {"execl detached", [] { return VLIBCProcExecl("/bin/true", kCopy | VLIBC_FORK_DAEMON, nullptr); }, 0},
        {"execl detached, groups refused",
         [] { return VLIBCProcExecl(s_nobodys.c_str(), kCopy | VLIBC_EXEC_OWNER_CREDS | VLIBC_FORK_DAEMON, nullptr); },
         0, true},
        {"fork with flags detached",
         [] {
             const pid_t pid = VLIBCProcForkWithFlags(kCopy | VLIBC_FORK_DAEMON);
             if (pid == 0) {
                 _exit(0);
             }
             return static_cast<int>(pid);
         },
         1},
        {"fork with flags, then exec",
         [] { return ForkThenExecTrue(VLIBCProcForkWithFlags(kCopy | VLIBC_FORK_CLOSE_ALL_FDS)); }, 0},
        {"plain fork, then exec", [] { return ForkThenExecTrue(VLIBCProcFork()); }, 0},
        {"pipe spawned",
         [] {
             FILE *pStream = VLIBCProcPopen("/bin/true", "r", nullptr);
             return pStream ? VLIBCProcPclose(pStream) : -2;
         },
         0},
        {"pipe, groups refused",
         [] {
             FILE *pStream = VLIBCProcPopen(s_nobodys.c_str(), "rp", nullptr);
             return pStream ? VLIBCProcPclose(pStream) : -2;
         },
         127 << 8, true},
    };
    constexpr int kRounds = 60;

    std::vector<std::string> failures;
    int completed = 0;
    int refused = 0;
    long forkedDuringStarts = 0;
    const size_t from = vxt::SandboxRawSyslogLines().size();
    {
        gStarted = 0;
        Watchdog watchdog(300);
        NoSetgidInThisThread noSetgid;
        ASSERT_TRUE(noSetgid.fSet);
        ForkerWithoutExec forker;
        for (int round = 0; round < kRounds; ++round) {
            for (const Way &way : ways) {
                forker.Starting(++gStarted);
                const int result = way.start();
                forker.Returned(gStarted);
                ++completed;
                refused += way.fRefused;
                if (result != way.expected) {
                    failures.push_back(std::string(way.name) + " answered " + std::to_string(result));
                }
            }
        }
        forkedDuringStarts = forker.ForkedDuringStarts();
    }
    EXPECT_EQ(completed, kRounds * static_cast<int>(std::size(ways)));
    EXPECT_GT(forkedDuringStarts, 0) << "the other thread never forked while a start was under way";
    EXPECT_TRUE(failures.empty()) << failures.size() << " starts answered wrongly, first: " << failures.front();
    // Read by the caller without waiting, each refusal in a child is logged, and only once.
    EXPECT_EQ(LoggedSince(from, refusal), static_cast<size_t>(refused));
    if (!HasFailure()) {
        fs::remove_all(szDir);
    }
}
