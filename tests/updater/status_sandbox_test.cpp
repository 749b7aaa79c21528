// Progress file, update log and command runner on their fixed appliance paths. Runs inside a
// throwaway appliance root.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <string>
#include <vector>

#include "updt/status.h"
#include "vxtesting/appliance.h"

namespace fs = std::filesystem;

namespace {

std::string Read(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether any syslog line of this run, from the given one on, matches.
bool Logged(const std::regex &re, size_t from = 0)
{
    const std::vector<std::string> lines = vxt::SandboxSyslogLines();
    for (size_t i = from; i < lines.size(); ++i) {
        if (std::regex_search(lines[i], re)) {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(Progress, LineFormatAndCap)
{
    struct Case {
        const char *name;
        char letter;
        int value;
        const char *expected;
    };
    const Case cases[] = {
        {"capped at 100", 'P', 250, "P:100:      "},
        {"exactly 100", 'C', 100, "C:100:      "},
        {"negated code", 'C', -26, "C:-26:      "},
        {"zero", 'R', 0, "R:0:      "},
        {"smallest that fits", 'A', -999999999, "A:-999999999:      "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(UPDT_PROGRESS_FILE);
        EXPECT_EQ(UPDTSetProgress(c.letter, c.value), UPDT_WRITE_OK);
        EXPECT_EQ(Read(UPDT_PROGRESS_FILE), c.expected);
    }
}

TEST(Progress, ShorterLineLeavesTheTailOfTheOldOne)
{
    fs::remove(UPDT_PROGRESS_FILE);
    ASSERT_EQ(UPDTSetProgress('P', 100), UPDT_WRITE_OK);
    ASSERT_EQ(UPDTSetProgress('P', 5), UPDT_WRITE_OK);
    EXPECT_EQ(Read(UPDT_PROGRESS_FILE), "P:5:        ");
}

TEST(Progress, ValueThatDoesNotFitLeavesTheFileAlone)
{
    fs::remove(UPDT_PROGRESS_FILE);
    ASSERT_EQ(UPDTSetProgress('A', 10), UPDT_WRITE_OK);
    EXPECT_EQ(UPDTSetProgress('A', -2147483647 - 1), UPDT_WRITE_FAILED);
    EXPECT_EQ(Read(UPDT_PROGRESS_FILE), "A:10:      ");
}

// Something planted at the progress file's name (here a FIFO, which would otherwise take the
// text) leaves the interface without progress: the run says so once, and the thing stays.
TEST(Progress, SomethingElseAtTheNameIsReportedOnce)
{
    fs::remove(UPDT_PROGRESS_FILE);
    ASSERT_EQ(mkfifo(UPDT_PROGRESS_FILE, 0666), 0);
    const size_t before = vxt::SandboxSyslogLines().size();
    for (int value : {10, 20, 30}) {
        EXPECT_NE(UPDTSetProgress('P', value), UPDT_WRITE_OK);
    }
    const std::vector<std::string> lines = vxt::SandboxSyslogLines();
    int reported = 0;
    for (size_t i = before; i < lines.size(); ++i) {
        reported += lines[i].find("cannot write progress to /tmp/update.progress") != std::string::npos;
    }
    EXPECT_EQ(reported, 1);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(UPDT_PROGRESS_FILE)));
    fs::remove(UPDT_PROGRESS_FILE);
    EXPECT_EQ(UPDTSetProgress('P', 40), UPDT_WRITE_OK);
    EXPECT_EQ(Read(UPDT_PROGRESS_FILE), "P:40:      ");
}

TEST(Message, WrittenInPlaceWithTheTextUnchanged)
{
    fs::remove(UPDT_MESSAGE_FILE);
    EXPECT_EQ(UPDTSetMessage("extramsg", "say \"hi\" <b>now</b>"), UPDT_WRITE_OK);
    EXPECT_EQ(Read(UPDT_MESSAGE_FILE), "extramsg=\"say \"hi\" <b>now</b>\"");
    const std::string longText(2000, 'x');
    EXPECT_EQ(UPDTSetMessage("extramsg", longText.c_str()), UPDT_WRITE_OK);
    EXPECT_EQ(Read(UPDT_MESSAGE_FILE).size(), 1023u);
}

TEST(UpdateLog, TimeStampTabMessageLineFeed)
{
    fs::create_directories("/var/log");
    fs::remove(UPDT_LOG_FILE);
    UPDTLogWrite("Start of the update...");
    UPDTLogWrite(nullptr);
    UPDTLogWrite("second");
    const std::string log = Read(UPDT_LOG_FILE);
    EXPECT_TRUE(std::regex_match(log, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\tStart of the update\.\.\.\n)"
                                                 R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d\tsecond\n)")))
        << log;
}

TEST(Execute, ExitStatusDecides)
{
    ASSERT_TRUE(vxt::InSandbox());
    EXPECT_EQ(UPDTExecute("true"), 0);
    EXPECT_EQ(UPDTExecute("echo done > /tmp/executed"), 0);
    EXPECT_EQ(Read("/tmp/executed"), "done\n");
    EXPECT_EQ(UPDTExecute("exit 3"), -1);
    // The operation names its own line again after its name.
    EXPECT_TRUE(Logged(std::regex(R"(^updater\.cpp:(\d+) UPDTExecute\(\1\): failed to execute cmd=\[exit 3\], ret = 3$)")));
    const size_t before = vxt::SandboxSyslogLines().size();
    EXPECT_EQ(UPDTExecute(nullptr), -1);
    EXPECT_EQ(vxt::SandboxSyslogLines().size(), before);
}

// A command that a signal ended did not complete.
TEST(Execute, EndedBySignalIsAFailure)
{
    const size_t before = vxt::SandboxSyslogLines().size();
    EXPECT_EQ(UPDTExecute("kill -TERM $$"), -1);
    EXPECT_TRUE(Logged(std::regex(R"(updater\.cpp:(\d+) UPDTExecute\(\1\): cmd=\[kill -TERM \$\$\] was ended by signal 15)"), before));
}
