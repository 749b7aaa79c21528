// Runs inside the appliance sandbox, which captures the credential unit's syslog lines
// with their priorities.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <linux/capability.h>
#include <pwd.h>
#include <string>
#include <sys/syscall.h>
#include <sys/syslog.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vlibc/credentials.h"
#include "vlibc/proc.h"
#include "vxtesting/appliance.h"

namespace fs = std::filesystem;

namespace {

// The records logged since `from` whose message is exactly `text`.
std::vector<vxt::SyslogRecord> Logged(size_t from, const std::string &text)
{
    const auto lines = vxt::SandboxRawSyslogLines();
    std::vector<vxt::SyslogRecord> found;
    for (size_t i = from; i < lines.size(); ++i) {
        vxt::SyslogRecord record = vxt::ParseSyslogLine(lines[i]);
        if (record.message == text) {
            found.push_back(record);
        }
    }
    return found;
}

// Runs fn in a forked child that first gives up root for good: its exit status.
int AsNobody(bool (*fn)())
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) {
            _exit(2);
        }
        _exit(fn() ? 1 : 0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Runs fn in a forked child that stays root but may no longer change its groups (CAP_SETGID
// dropped): the value fn returned, -1 when the child did not get there.
int WithoutSetgid(const std::function<int()> &fn)
{
    const pid_t pid = fork();
    if (pid == 0) {
        __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] {};
        if (syscall(SYS_capget, &header, data) != 0) {
            _exit(200);
        }
        data[0].effective &= ~(1U << CAP_SETGID);
        data[0].permitted &= ~(1U << CAP_SETGID);
        if (syscall(SYS_capset, &header, data) != 0) {
            _exit(201);
        }
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// The pipe's program run to its end: the status of VLIBCProcPclose, -2 when no pipe was opened.
int PipeToEnd(const char *path)
{
    FILE *pStream = VLIBCProcPopen(path, "rp", nullptr);
    if (!pStream) {
        return -2;
    }
    while (fgetc(pStream) != EOF) {
    }
    return VLIBCProcPclose(pStream);
}

} // namespace

// Every refusal of a credential switch is an authorisation error without a source prefix.
TEST(CredentialsLog, FailuresAreLoggedAsAuthorisationErrors)
{
    ASSERT_TRUE(vxt::InSandbox());
    char szDir[] = "/tmp/cred-log.XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    const fs::path orphan = fs::path(szDir) / "orphan";
    std::ofstream(orphan) << "#!/bin/sh\n";
    ASSERT_EQ(chown(orphan.c_str(), 54321, 54321), 0);
    ASSERT_EQ(getpwuid(54321), nullptr) << "uid 54321 must have no user-database entry";

    struct Case {
        const char *name;
        std::string text;
        bool (*call)(); // returns the operation's result
        bool fAsNobody;
    } cases[] = {
        {"null-path", "ERROR: path shall NOT be NULL",
         [] { return ResetCredentialsByExecutableImpl(static_cast<const char *>(nullptr), true); }, false},
        {"stat", "ERROR: stat(/nonexistent/vxt-program) [No such file or directory]",
         [] { return ResetCredentialsByExecutableImpl("/nonexistent/vxt-program", false); }, false},
        {"uid-unknown", "ERROR: getpwuid(54321) [UID not found]", nullptr, false},
        {"name-unknown", "ERROR: getpwnam(vxt-no-such-user) [Name not found]",
         [] { return ResetCredentialsByNameImpl("vxt-no-such-user", true); }, false},
        {"initgroups", "ERROR: initgroups(nobody, 65534) [Operation not permitted]",
         [] { return ResetSupplementaryGroups("nobody", 65534); }, true},
        {"guard-entry", "ERROR: You shall not pass by ResetCredentials!",
         [] {
             struct passwd pw {};
             pw.pw_name = const_cast<char *>("nobody");
             pw.pw_uid = 65534;
             pw.pw_gid = 65534;
             return ResetCredentials(pw, true);
         },
         true},
        {"guard-name", "ERROR: You shall not pass by ResetCredentialsByName!",
         [] { return ResetCredentialsByName("nobody", true); }, true},
        {"guard-executable", "ERROR: You shall not pass by ResetCredentialsByExecutable!",
         [] { return ResetCredentialsByExecutable("/bin/sh", true); }, true},
    };
    static std::string s_orphan;
    s_orphan = orphan;
    cases[2].call = [] { return ResetCredentialsByExecutableImpl(s_orphan, true); };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = vxt::SandboxRawSyslogLines().size();
        if (c.fAsNobody) {
            EXPECT_EQ(AsNobody(c.call), 0) << "the call did not refuse";
        } else {
            EXPECT_FALSE(c.call());
        }
        const auto records = Logged(from, c.text);
        EXPECT_EQ(records.size(), 1u) << c.text;
        if (!records.empty()) {
            EXPECT_EQ(records[0].priority, LOG_AUTH | LOG_ERR);
        }
    }
    fs::remove_all(szDir);
}

// A program started as its file's owner: the child that was to switch makes system calls only, so
// every refusal, whether the look-up before the fork or the switch in the child failed, is logged
// once, by the caller, and the program does not run.
TEST(CredentialsLog, RefusedSwitchOfAStartedProgramIsLoggedOnce)
{
    ASSERT_TRUE(vxt::InSandbox());
    char szDir[] = "/tmp/cred-start.XXXXXX";
    ASSERT_NE(mkdtemp(szDir), nullptr);
    ASSERT_EQ(chmod(szDir, 0755), 0);
    static std::string s_orphan, s_nobodys;
    s_orphan = (fs::path(szDir) / "orphan").string();
    s_nobodys = (fs::path(szDir) / "nobodys").string();
    for (const std::string &copy : {s_orphan, s_nobodys}) {
        fs::copy_file("/bin/true", copy);
        ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
    }
    ASSERT_EQ(chown(s_orphan.c_str(), 54321, 54321), 0);
    ASSERT_EQ(getpwuid(54321), nullptr) << "uid 54321 must have no user-database entry";
    ASSERT_EQ(chown(s_nobodys.c_str(), 65534, 65534), 0);

    const std::string unknown = "ERROR: getpwuid(54321) [UID not found]";
    const std::string groups = "ERROR: initgroups(nobody, 65534) [Operation not permitted]";
    struct Case {
        const char *name;
        std::function<int()> start; // what the start answered
        int expected;
        const std::string &text;
        bool fWithoutSetgid;
    } cases[] = {
        {"execl, owner without entry",
         [] { return VLIBCProcExecl(s_orphan.c_str(), VLIBC_EXEC_OWNER_CREDS, nullptr); }, 255, unknown, false},
        {"pipe, owner without entry", [] { return PipeToEnd(s_orphan.c_str()); }, 127 << 8, unknown, false},
        {"execl, groups refused",
         [] { return VLIBCProcExecl(s_nobodys.c_str(), VLIBC_EXEC_OWNER_CREDS, nullptr); }, 255, groups, true},
        {"execl with every descriptor closed, groups refused",
         [] {
             return VLIBCProcExecl(s_nobodys.c_str(), VLIBC_EXEC_OWNER_CREDS | VLIBC_FORK_CLOSE_ALL_FDS, nullptr);
         },
         255, groups, true},
        // Started, as far as the caller can tell: the line comes before the call returns all the same.
        {"detached execl, groups refused",
         [] { return VLIBCProcExecl(s_nobodys.c_str(), VLIBC_EXEC_OWNER_CREDS | VLIBC_FORK_DAEMON, nullptr); }, 0,
         groups, true},
        {"pipe, groups refused", [] { return PipeToEnd(s_nobodys.c_str()) == 127 << 8 ? 0 : 1; }, 0, groups, true},
        // Beside the refusals: the switch that can be made is made, and nothing is logged.
        {"execl as nobody", [] { return VLIBCProcExecl(s_nobodys.c_str(), VLIBC_EXEC_OWNER_CREDS, nullptr); }, 0,
         groups, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = vxt::SandboxRawSyslogLines().size();
        if (c.fWithoutSetgid) {
            EXPECT_EQ(WithoutSetgid([&c] { return c.start() == c.expected ? 0 : 1; }), 0);
        } else {
            EXPECT_EQ(c.start(), c.expected);
        }
        const auto records = Logged(from, c.text);
        if (c.expected == 0 && !c.fWithoutSetgid) {
            EXPECT_TRUE(records.empty());
            continue;
        }
        EXPECT_EQ(records.size(), 1u) << c.text;
        if (!records.empty()) {
            EXPECT_EQ(records[0].priority, LOG_AUTH | LOG_ERR);
        }
    }
    fs::remove_all(szDir);
}
