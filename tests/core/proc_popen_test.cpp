#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vlibc/error.h"
#include "vlibc/proc.h"

namespace fs = std::filesystem;

namespace {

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
        char tmpl[] = "/tmp/vxpopen.XXXXXX";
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

} // namespace

// ---- Statuses ----------------------------------------------------------------

struct PipeCase {
    const char *name;
    const char *path;
    const char *script;
    const char *output;
    int status; // as waitpid gives it
};

void PrintTo(const PipeCase &c, std::ostream *pOut)
{
    *pOut << c.name;
}


const PipeCase kPipeCommands[] = {
    {"exit0", "/bin/sh", "echo hello; exit 0", "hello\n", 0},
    {"exit3", "/bin/sh", "echo three; exit 3", "three\n", 3 << 8},
    {"exit255", "/bin/sh", "exit 255", "", 255 << 8},
    {"killed", "/bin/sh", "kill -KILL $$", "", SIGKILL},
    {"missing", "/nonexistent/program", "", "", 127 << 8},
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

INSTANTIATE_TEST_SUITE_P(Commands, PopenCommand, ::testing::ValuesIn(kPipeCommands),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(ProcPopen, ArgvIsPassedUnchanged)
{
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
    EXPECT_EQ(after.sa_handler, SIG_IGN) << "the caller's action comes back with the last pipe";
    sigaction(SIGCHLD, &saved, nullptr);
}

// ---- Modes -----------------------------------------------------------------

TEST(ProcPopen, RefusesBadModesAndArguments)
{
    char *const argv[] = {const_cast<char *>("/bin/true"), nullptr};
    for (const char *mode : {"rw", "", "e", "rx", "R", "wr", "Bp"}) {
        SCOPED_TRACE(mode);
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
        if (fFirstClosedFirst) {
            EXPECT_EQ(VLIBCProcPclose(pFirst), 0);
            EXPECT_EQ(VLIBCProcPclose(pSecond), 0);
        } else {
            EXPECT_EQ(VLIBCProcPclose(pSecond), 0);
            EXPECT_EQ(VLIBCProcPclose(pFirst), 0);
        }
    }
}

TEST(ProcPopen, CallersEndStaysOpenAcrossExecUnlessAsked)
{
    for (auto [mode, inherited] : {std::pair{"r", true}, std::pair{"re", false}}) {
        SCOPED_TRACE(mode);
        FILE *pStream = VLIBCProcPopen("/bin/cat", mode, nullptr);
        ASSERT_NE(pStream, nullptr);
        const std::string check = "[ -e /proc/$$/fd/" + std::to_string(fileno(pStream)) + " ]";
        // Started by other means: a plain fork and exec of the caller.
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", check.c_str(), static_cast<char *>(nullptr));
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
    FILE *pFile = tmpfile();
    ASSERT_NE(pFile, nullptr);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCProcPclose(pFile), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_PCLOSE);
    EXPECT_STREQ(VLIBCErrorFileGet(), "proc_popen.cpp");
    EXPECT_NE(fcntl(fileno(pFile), F_GETFD), -1);
    fclose(pFile);
}
