#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "vlibc/error.h"
#include "vlibc/proc.h"

namespace {

std::atomic<int> gSignals{0};

void CountSignal(int)
{
    gSignals.fetch_add(1);
}

// True while the thread is blocked in a system call on the descriptor fd (its first argument).
// The call is known by its descriptor, not by its number: under a user-mode emulator the kernel
// shows the number of the build machine's call that the emulator makes for the program.
bool BlockedIn(pid_t tid, int fd)
{
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    FILE *pFile = fopen(path.c_str(), "r");
    if (!pFile) {
        return false;
    }
    long current = -1;
    unsigned long long arg0 = 0;
    // "running" while not in a call
    const bool fRead = fscanf(pFile, "%ld 0x%llx", &current, &arg0) == 2;
    fclose(pFile);
    return fRead && arg0 == static_cast<unsigned long long>(fd);
}

// Interrupts the calling thread's next `count` blocking calls on fd with a signal
// whose handler has no SA_RESTART, each only once the thread is really blocked
// in the call, then runs `after` (which lets the next call succeed).
class Interrupter {
  public:
    Interrupter(int fd, int count, std::function<void()> after)
    {
        struct sigaction act {};
        act.sa_handler = CountSignal;
        sigaction(SIGUSR1, &act, &saved_);
        gSignals = 0;
        const pid_t tid = gettid();
        const pthread_t target = pthread_self();
        thread_ = std::thread([=] {
            for (int i = 0; i < count; ++i) {
                while (!BlockedIn(tid, fd)) {
                    std::this_thread::yield();
                }
                pthread_kill(target, SIGUSR1);
                // The handler has run once the call was aborted.
                while (gSignals.load() != i + 1) {
                    std::this_thread::yield();
                }
            }
            after();
        });
    }
    ~Interrupter()
    {
        thread_.join();
        sigaction(SIGUSR1, &saved_, nullptr);
    }

  private:
    struct sigaction saved_ {};
    std::thread thread_;
};

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe()
    {
        for (int fd : fds) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

} // namespace

// Interrupted calls are tried three times in all; errno is left as before.
struct RetryCase {
    const char *name;
    int interrupts;
    bool fLastSucceeds; // the try after the interrupts finds data / room
};

void PrintTo(const RetryCase &c, std::ostream *pOut)
{
    *pOut << c.name;
}


const RetryCase kRetryCases[] = {
    {"none", 0, true},
    {"two", 2, true},
    {"three", 3, false},
};

class InterruptedCall : public ::testing::TestWithParam<RetryCase> {};

TEST_P(InterruptedCall, Read)
{
    const RetryCase &c = GetParam();
    Pipe p;
    char byte = 0;
    ssize_t result;
    {
        // After the last interrupt a byte arrives: only a try that the
        // function should not make any more could read it.
        Interrupter interrupter(p.fds[0], c.interrupts, [&] { (void)!write(p.fds[1], "x", 1); });
        errno = 1234;
        result = VLIBCProcRead(p.fds[0], &byte, 1);
        EXPECT_EQ(errno, 1234);
    }
    EXPECT_EQ(gSignals.load(), c.interrupts);
    if (c.fLastSucceeds) {
        EXPECT_EQ(result, 1);
        EXPECT_EQ(byte, 'x');
    } else {
        EXPECT_EQ(result, -1);
    }
}

TEST_P(InterruptedCall, Fgets)
{
    const RetryCase &c = GetParam();
    Pipe p;
    FILE *pStream = fdopen(p.fds[0], "r");
    ASSERT_NE(pStream, nullptr);
    const int fd = p.fds[0];
    p.fds[0] = -1;
    char line[16] = {};
    char *result;
    {
        Interrupter interrupter(fd, c.interrupts, [&] { (void)!write(p.fds[1], "line\n", 5); });
        errno = 1234;
        result = VLIBCProcFgets(line, sizeof line, pStream);
        EXPECT_EQ(errno, 1234);
    }
    if (c.fLastSucceeds) {
        EXPECT_EQ(result, line);
        EXPECT_STREQ(line, "line\n");
    } else {
        EXPECT_EQ(result, nullptr);
        // The caller tells a failure from end of file by the stream's marks.
        EXPECT_NE(ferror(pStream), 0);
        EXPECT_EQ(feof(pStream), 0);
    }
    fclose(pStream);
}

TEST_P(InterruptedCall, Write)
{
    const RetryCase &c = GetParam();
    Pipe p;
    // Fill the pipe, so the next write blocks until the reader makes room.
    ASSERT_EQ(fcntl(p.fds[1], F_SETFL, O_NONBLOCK), 0);
    char block[4096] = {};
    while (write(p.fds[1], block, sizeof block) > 0) {
    }
    ASSERT_EQ(fcntl(p.fds[1], F_SETFL, 0), 0);
    ssize_t result;
    {
        Interrupter interrupter(p.fds[1], c.interrupts, [&] {
            char sink[65536];
            (void)!read(p.fds[0], sink, sizeof sink);
        });
        errno = 1234;
        result = VLIBCProcWrite(p.fds[1], "y", 1);
        EXPECT_EQ(errno, 1234);
    }
    EXPECT_EQ(result, c.fLastSucceeds ? 1 : -1);
}

INSTANTIATE_TEST_SUITE_P(Retries, InterruptedCall, ::testing::ValuesIn(kRetryCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ProcIo, FailureOtherThanInterruptionIsNotRetriedAndKeepsErrno)
{
    char byte;
    errno = 1234;
    EXPECT_EQ(VLIBCProcRead(1000, &byte, 1), -1) << "descriptor not open";
    EXPECT_EQ(errno, 1234);
    Pipe p;
    close(p.fds[1]);
    p.fds[1] = -1;
    EXPECT_EQ(VLIBCProcRead(p.fds[0], &byte, 1), 0) << "end of file";
}

TEST(ProcIo, RefusesBadArgumentsAndKeepsErrno)
{
    char buf[8];
    struct Case {
        const char *name;
        std::function<bool()> call; // true when the refusal value came back
    } cases[] = {
        {"read-negative-fd", [&] { return VLIBCProcRead(-1, buf, 1) == -1; }},
        {"read-null-buffer", [&] { return VLIBCProcRead(0, nullptr, 1) == -1; }},
        {"read-zero-count", [&] { return VLIBCProcRead(0, buf, 0) == -1; }},
        {"write-negative-fd", [&] { return VLIBCProcWrite(-1, buf, 1) == -1; }},
        {"write-null-buffer", [&] { return VLIBCProcWrite(1, nullptr, 1) == -1; }},
        {"write-zero-count", [&] { return VLIBCProcWrite(1, buf, 0) == -1; }},
        {"fgets-null-buffer", [&] { return VLIBCProcFgets(nullptr, 8, stdin) == nullptr; }},
        {"fgets-zero-size", [&] { return VLIBCProcFgets(buf, 0, stdin) == nullptr; }},
        {"fgets-negative-size", [&] { return VLIBCProcFgets(buf, -1, stdin) == nullptr; }},
        {"fgets-null-stream", [&] { return VLIBCProcFgets(buf, 8, nullptr) == nullptr; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VLIBCErrorSet(0, nullptr, 0);
        errno = 4321;
        EXPECT_TRUE(c.call());
        EXPECT_EQ(errno, 4321);
        EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    }
}
