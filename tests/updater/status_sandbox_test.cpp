// Progress file, update log and command runner on their fixed appliance paths. Runs inside a
// throwaway appliance root.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "updt/status.h"
#include "vxtesting/appliance.h"
#include "vxtesting/lock_holder.h"

namespace fs = std::filesystem;

namespace {

// What fsync was asked to sync, by name, while a test records it.
std::mutex g_syncedMutex;
bool g_recordSyncs = false;
std::vector<std::string> g_synced;

}  // namespace

// Every fsync of this program passes through here on its way to the kernel.
extern "C" int fsync(int fd)
{
    {
        const int saved = errno;
        const std::lock_guard lock(g_syncedMutex);
        if (g_recordSyncs) {
            char szLink[64];
            char szTarget[PATH_MAX] = {};
            snprintf(szLink, sizeof(szLink), "/proc/self/fd/%d", fd);
            const ssize_t n = readlink(szLink, szTarget, sizeof(szTarget) - 1);
            g_synced.emplace_back(n > 0 ? std::string(szTarget, static_cast<size_t>(n)) : "?");
        }
        errno = saved;
    }
    return static_cast<int>(syscall(SYS_fsync, fd));
}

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

constexpr uid_t kUser = 1000;

// How many syslog lines of this run, from the given one on, hold the text.
size_t Count(std::string_view text, size_t from)
{
    const std::vector<std::string> lines = vxt::SandboxSyslogLines();
    size_t n = 0;
    for (size_t i = from; i < lines.size(); ++i) {
        n += lines[i].find(text) != std::string::npos;
    }
    return n;
}

// Entries beside the file whose names begin with its own and a dot (its temporaries).
size_t CountBeside(const fs::path &file)
{
    const std::string prefix = file.filename().string() + ".";
    size_t n = 0;
    for (const fs::directory_entry &e : fs::directory_iterator(file.parent_path())) {
        n += e.path().filename().string().starts_with(prefix);
    }
    return n;
}

// A file of the user's (uid 1000) with the given content.
void PlantUserFile(const char *path, const std::string &content)
{
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
    ASSERT_EQ(chmod(path, 0644), 0);
    ASSERT_EQ(lchown(path, kUser, kUser), 0);
}

// Runs body in a process of its own, as a process of the run whose log-once state is fresh;
// its result is the exit status (128 + N when signal N ended it).
int InChild(const std::function<int()> &body)
{
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(body());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) {
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A thread's voluntary context switches so far (each sleep is one), -1 when unknown.
long VoluntarySwitches(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("voluntary_ctxt_switches:")) {
            return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return -1;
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

// Something at the progress file's name that no file can replace (here a directory) leaves the
// interface without progress: the run says so once, and the thing stays.
TEST(Progress, SomethingElseAtTheNameIsReportedOnce)
{
    fs::remove(UPDT_PROGRESS_FILE);
    ASSERT_TRUE(fs::create_directory(UPDT_PROGRESS_FILE));
    const size_t before = vxt::SandboxSyslogLines().size();
    for (int value : {10, 20, 30}) {
        EXPECT_NE(UPDTSetProgress('P', value), UPDT_WRITE_OK);
    }
    EXPECT_EQ(Count("cannot write progress to /tmp/update.progress", before), 1u);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(UPDT_PROGRESS_FILE)));
    EXPECT_EQ(CountBeside(UPDT_PROGRESS_FILE), 0u) << "no temporary file is left behind";
    fs::remove(UPDT_PROGRESS_FILE);
    EXPECT_EQ(UPDTSetProgress('P', 40), UPDT_WRITE_OK);
    EXPECT_EQ(Read(UPDT_PROGRESS_FILE), "P:40:      ");
}

// A process checks the progress file at every write, not once: what another user puts at the
// name after the process's first write (the name freed meanwhile, say by a cleaner of /tmp) steps
// aside, still the user's, for the updater's own file holding the new line, logged once with what
// stood there.
TEST(Progress, WhatAnotherUserPutsAtTheNameLaterIsReplaced)
{
    struct Row {
        const char *name;
        std::function<void()> plant;   // at the free name, as the user would leave it
        bool userHoldsLock;            // through a read-only descriptor
        const char *replaced;          // the log line names what stood there
    };
    const Row rows[] = {
        {"the user's completed file, which the user holds locked",
         [] { PlantUserFile(UPDT_PROGRESS_FILE, "R:0:      "); }, true,
         "replaced /tmp/update.progress (uid 1000, mode 0100644, 1 links): it is not the updater's own"},
        {"the user's FIFO",
         [] {
             ASSERT_EQ(mkfifo(UPDT_PROGRESS_FILE, 0644), 0);
             ASSERT_EQ(chmod(UPDT_PROGRESS_FILE, 0666), 0);
             ASSERT_EQ(lchown(UPDT_PROGRESS_FILE, kUser, kUser), 0);
         },
         false, "replaced /tmp/update.progress (uid 1000, mode 010666, 1 links): it is not a regular file"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(UPDT_PROGRESS_FILE);
        const size_t before = vxt::SandboxSyslogLines().size();

        const int status = InChild([&] {
            if (UPDTSetProgress('A', 10) != UPDT_WRITE_OK || unlink(UPDT_PROGRESS_FILE) != 0) {
                return 1;
            }
            row.plant();
            if (::testing::Test::HasFatalFailure()) {
                return 2;
            }
            std::optional<vxt::LockHolder> lock;
            if (row.userHoldsLock && !lock.emplace(UPDT_PROGRESS_FILE, kUser, true).held()) {
                return 3;
            }
            return UPDTSetProgress('A', -7) == UPDT_WRITE_OK ? 0 : 4;
        });

        EXPECT_EQ(status, 0);
        struct stat st {};
        ASSERT_EQ(lstat(UPDT_PROGRESS_FILE, &st), 0);
        ASSERT_TRUE(S_ISREG(st.st_mode)) << "mode 0" << std::oct << st.st_mode;   // a FIFO would block the read
        EXPECT_EQ(Read(UPDT_PROGRESS_FILE), "A:-7:      ");
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(Count("replaced /tmp/update.progress", before), 1u);
        EXPECT_EQ(Count(row.replaced, before), 1u) << row.replaced;
        EXPECT_EQ(Count("cannot write progress", before), 0u);
        // What the user put there is kept beside the name, still theirs; no temporary file is left.
        std::vector<fs::path> beside;
        for (const fs::directory_entry &e : fs::directory_iterator("/tmp")) {
            if (e.path().filename().string().starts_with("update.progress.")) {
                beside.push_back(e.path());
            }
        }
        ASSERT_EQ(beside.size(), 1u);
        struct stat kept {};
        ASSERT_EQ(lstat(beside[0].c_str(), &kept), 0);
        EXPECT_EQ(kept.st_uid, kUser);
        EXPECT_NE(Count("moved aside to " + beside[0].string(), before), 0u);
        fs::remove(beside[0]);
    }
}

// A file of root's at the name that others may write (one an earlier release made under a lax
// umask) is replaced by one only root writes: a line written later through a descriptor kept open
// on the old file never reaches the name. Root's own file that only root writes is still
// rewritten in place and keeps its mode.
TEST(Progress, RootsFileOthersMayWriteIsReplaced)
{
    struct Row {
        const char *name;
        mode_t mode;
        bool replaced;
    };
    const Row rows[] = {
        {"anyone may write", 0666, true},
        {"its group may write", 0620, true},
        {"others may write, its group not", 0602, true},
        {"only root writes, all read", 0644, false},
        {"only root reads and writes", 0600, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(UPDT_PROGRESS_FILE);
        {
            std::ofstream(UPDT_PROGRESS_FILE, std::ios::binary | std::ios::trunc) << "C:100:      ";
        }
        ASSERT_EQ(chmod(UPDT_PROGRESS_FILE, row.mode), 0);
        struct stat old {};
        ASSERT_EQ(lstat(UPDT_PROGRESS_FILE, &old), 0);
        // Opened for writing before the run, as anyone could while the mode let them.
        const int kept = open(UPDT_PROGRESS_FILE, O_WRONLY | O_CLOEXEC);
        ASSERT_GE(kept, 0);
        const size_t before = vxt::SandboxSyslogLines().size();

        EXPECT_EQ(InChild([] { return UPDTSetProgress('A', -7) == UPDT_WRITE_OK ? 0 : 1; }), 0);
        if (row.replaced) {
            EXPECT_EQ(pwrite(kept, "R:0:      ", 10, 0), 10);
        }
        close(kept);

        struct stat st {};
        ASSERT_EQ(lstat(UPDT_PROGRESS_FILE, &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_nlink, 1u);
        if (!row.replaced) {
            EXPECT_EQ(st.st_ino, old.st_ino) << "written in place";
            EXPECT_EQ(Read(UPDT_PROGRESS_FILE), "A:-7:       ");
            EXPECT_EQ(st.st_mode & 07777, row.mode);
            EXPECT_EQ(Count("replaced /tmp/update.progress", before), 0u);
            continue;
        }
        EXPECT_EQ(Read(UPDT_PROGRESS_FILE), "A:-7:      ");
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        char line[128];
        snprintf(line, sizeof(line), "replaced /tmp/update.progress (uid 0, mode 0100%o, 1 links): others may write to it",
                 static_cast<unsigned>(row.mode));
        EXPECT_EQ(Count(line, before), 1u) << line;
        EXPECT_EQ(CountBeside(UPDT_PROGRESS_FILE), 0u) << "no temporary file is left behind";
    }
}

// A reader that holds the lock longer than the quick retries last, as one that lost the processor
// in the middle of its read would, is waited for: the file is rewritten in place rather than
// replaced under a reader that may keep its descriptor. The reader lets go only once the writer
// has paused more often than the quick retries pause.
TEST(Progress, AReaderHoldingTheLockAWhileIsWaitedFor)
{
    fs::remove(UPDT_PROGRESS_FILE);
    ASSERT_EQ(UPDTSetProgress('C', 100), UPDT_WRITE_OK);
    struct stat old {};
    ASSERT_EQ(lstat(UPDT_PROGRESS_FILE, &old), 0);
    const size_t before = vxt::SandboxSyslogLines().size();

    const int status = InChild([] {
        const int reader = open(UPDT_PROGRESS_FILE, O_RDONLY | O_CLOEXEC);
        if (reader < 0 || flock(reader, LOCK_SH | LOCK_NB) != 0) {
            return 1;
        }
        const pid_t writer = static_cast<pid_t>(syscall(SYS_gettid));
        const long start = VoluntarySwitches(writer);
        if (start < 0) {
            return 2;
        }
        // Bounded, should the writer never pause that often.
        std::thread holder([&] {
            for (int i = 0; i < 20000 && VoluntarySwitches(writer) < start + 25; ++i) {
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
            flock(reader, LOCK_UN);
        });
        const int result = UPDTSetProgress('P', 5);
        holder.join();
        close(reader);
        return result == UPDT_WRITE_OK ? 0 : 3;
    });

    EXPECT_EQ(status, 0);
    struct stat st {};
    ASSERT_EQ(lstat(UPDT_PROGRESS_FILE, &st), 0);
    EXPECT_EQ(st.st_ino, old.st_ino) << "written in place";
    EXPECT_EQ(Read(UPDT_PROGRESS_FILE), "P:5:        ");
    EXPECT_EQ(Count("replaced /tmp/update.progress", before), 0u);
}

// Another user's directory at the name would make every write of the run fail: it steps aside
// whole, still the user's, to a fresh name beside it, and the writes land. (Root's own directory
// stays where it is: see above.)
TEST(Progress, AnotherUsersDirectoryStepsAside)
{
    fs::remove_all(UPDT_PROGRESS_FILE);
    ASSERT_TRUE(fs::create_directory(UPDT_PROGRESS_FILE));
    PlantUserFile("/tmp/update.progress/notes", "the user's");
    ASSERT_EQ(lchown(UPDT_PROGRESS_FILE, kUser, kUser), 0);
    const size_t before = vxt::SandboxSyslogLines().size();

    EXPECT_EQ(InChild([] {
                  return UPDTSetProgress('A', 10) == UPDT_WRITE_OK && UPDTSetProgress('P', 0) == UPDT_WRITE_OK ? 0 : 1;
              }),
              0);

    struct stat st {};
    ASSERT_EQ(lstat(UPDT_PROGRESS_FILE, &st), 0);
    ASSERT_TRUE(S_ISREG(st.st_mode)) << "mode 0" << std::oct << st.st_mode;
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(Read(UPDT_PROGRESS_FILE), "P:0:       ");
    std::vector<fs::path> beside;
    for (const fs::directory_entry &e : fs::directory_iterator("/tmp")) {
        if (e.path().filename().string().starts_with("update.progress.")) {
            beside.push_back(e.path());
        }
    }
    ASSERT_EQ(beside.size(), 1u) << "the directory, and no temporary file";
    const fs::path &aside = beside[0];
    struct stat dir {};
    ASSERT_EQ(lstat(aside.c_str(), &dir), 0);
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(dir.st_uid, kUser);
    EXPECT_EQ(Read((aside / "notes").string()), "the user's");
    const std::string line = "replaced /tmp/update.progress (uid 1000, mode 040755, 2 links): it is another user's "
                             "directory, moved aside to " + aside.string();
    EXPECT_EQ(Count(line, before), 1u) << line;
    EXPECT_EQ(Count("cannot write progress", before), 0u);
    fs::remove_all(aside);
}

// A replacement reaches the storage with its name: the new file is synced before the rename and
// its directory after it, so that a power cut leaves the old line or the new one.
TEST(Progress, ANewFileIsSyncedAndThenItsDirectory)
{
    fs::remove_all(UPDT_PROGRESS_FILE);
    {
        const std::lock_guard lock(g_syncedMutex);
        g_synced.clear();
        g_recordSyncs = true;
    }
    const int result = UPDTSetProgress('A', 10);
    const std::lock_guard lock(g_syncedMutex);
    g_recordSyncs = false;
    ASSERT_EQ(result, UPDT_WRITE_OK);
    ASSERT_EQ(g_synced.size(), 2u);
    EXPECT_TRUE(g_synced[0].starts_with("/tmp/update.progress.")) << g_synced[0];
    EXPECT_EQ(g_synced[1], "/tmp");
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

// A second name of another file of root's at the message file's name is replaced, never written
// through.
TEST(Message, NeverWrittenThroughASecondNameOfAnotherFile)
{
    fs::remove(UPDT_MESSAGE_FILE);
    const std::string other = "/tmp/root-only";
    {
        std::ofstream(other, std::ios::binary | std::ios::trunc) << "secret";
    }
    ASSERT_EQ(link(other.c_str(), UPDT_MESSAGE_FILE), 0);
    const size_t before = vxt::SandboxSyslogLines().size();

    EXPECT_EQ(InChild([] { return UPDTSetMessage("extramsg", "failed") == UPDT_WRITE_OK ? 0 : 1; }), 0);

    EXPECT_EQ(Read(other), "secret");
    EXPECT_EQ(Read(UPDT_MESSAGE_FILE), "extramsg=\"failed\"");
    struct stat st {};
    ASSERT_EQ(lstat(UPDT_MESSAGE_FILE, &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(Count("replaced /tmp/update.message (uid 0, mode 0100644, 2 links): it has other links", before), 1u);
    fs::remove(other);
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

// With /tmp full, a status file whose line can be written neither in place (root's file held
// locked, or too short for the line) nor by a replacement (no room for a new file) must not keep
// an earlier run's line: its name is cleared, an unlink needing no room, and the log says so.
// Root's file that nobody holds still takes the line in place.
TEST(StatusFiles, FullTmpClearsWhatCannotBeRewritten)
{
    struct Row {
        const char *name;
        const char *path;
        const char *old;
        bool userHoldsLock;
        std::function<int()> write;
        bool cleared;
    };
    const Row rows[] = {
        {"progress held locked by the user", UPDT_PROGRESS_FILE, "R:0:      ", true,
         [] { return UPDTSetProgress('A', -7); }, true},
        {"progress nobody holds", UPDT_PROGRESS_FILE, "R:0:      ", false, [] { return UPDTSetProgress('A', -7); },
         false},
        {"message of an earlier run", UPDT_MESSAGE_FILE, "extramsg=\"Please reboot.\"\n", false,
         [] { return UPDTSetStatusKey(UPDT_MESSAGE_FILE, "extramsg", "The patch is refused.", "%s=\"%s\"\n"); },
         true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove(row.path);
        std::ofstream(row.path, std::ios::binary | std::ios::trunc) << row.old;
        ASSERT_EQ(chmod(row.path, 0644), 0);
        std::optional<vxt::LockHolder> lock;
        if (row.userHoldsLock) {
            ASSERT_TRUE(lock.emplace(row.path, kUser, true).held());
        }
        // The private /tmp made small, then filled to the last byte.
        ASSERT_EQ(system("mount -o remount,size=1m /tmp && dd if=/dev/zero of=/tmp/fill bs=4k 2>/dev/null; true"),
                  0);
        const size_t before = vxt::SandboxSyslogLines().size();

        const int status = InChild([&] { const int result = row.write();
            return (row.cleared ? result < 0 : result == 0) ? 0 : 1; });

        lock.reset();
        fs::remove("/tmp/fill");
        ASSERT_EQ(system("mount -o remount,size=50% /tmp"), 0);
        EXPECT_EQ(status, 0);
        if (row.cleared) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(row.path))) << Read(row.path);
            EXPECT_EQ(Count(std::string("removed ") + row.path + " (uid 0): it could be neither written nor replaced",
                            before),
                      1u);
        } else {
            EXPECT_EQ(Read(row.path), "A:-7:      ");
        }
        EXPECT_EQ(CountBeside(row.path), 0u) << "no temporary file is left behind";
        fs::remove(row.path);
    }
}
