// Runs inside the appliance sandbox, which captures the credential unit's syslog lines
// with their priorities.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <string>
#include <sys/syslog.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vlibc/credentials.h"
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
        ASSERT_EQ(records.size(), 1u) << c.text;
        EXPECT_EQ(records[0].priority, LOG_AUTH | LOG_ERR);
    }
    fs::remove_all(szDir);
}
