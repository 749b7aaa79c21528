/*
 * Tests credential switching as root, always inside forked children so that no change of ids
 * reaches the test process. InChild runs a lambda in a child and returns its exit code. Each
 * lambda returns a small code: 0 on success, other values naming the check that failed (IdsAre
 * uses 10 to 12). The fixture gives each test a directory anyone may enter, holding shell scripts
 * chowned to the users under test. The file-owner switches are then exercised through
 * VLIBCProcExecl and VLIBCProcPopen, with the parent checking the scripts' exit statuses.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include "vlibc/credentials.h"
#include "vlibc/proc.h"

namespace fs = std::filesystem;

// Accounts every Debian system has: nobody (65534, group nogroup 65534) and
// daemon (1, group daemon 1).
constexpr uid_t kNobody = 65534;
// The group of nobody. Switching by file or by name lands on it whatever group the file has.
constexpr gid_t kNogroup = 65534;
constexpr uid_t kDaemon = 1;

namespace {

// Runs fn in a forked child (credential changes must not reach the test
// process). The child's exit code is fn's result; its log lines, written also
// to standard error, are collected in *pLog.
int InChild(const std::function<int()> &fn, std::string *pLog = nullptr)
{
    // The log file is made before the fork so that the child can write to it through the inherited
    // descriptor and the parent can read it by name.
    char logPath[] = "/tmp/vxcredlog.XXXXXX";
    const int logFd = mkstemp(logPath);
    if (logFd < 0) {
        return -1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // LOG_PERROR copies every syslog message to standard error, which now points at the log
        // file, so the parent sees the messages without any syslog daemon.
        dup2(logFd, 2);
        openlog("vxtest", LOG_PERROR, LOG_USER);
        // _exit keeps the child from running exit handlers it shares with the test process. Only
        // the low 8 bits of fn's result reach the parent, so the codes stay small.
        _exit(fn());
    }
    int status = 0;
    // False when fork failed, waiting failed or the child died by a signal. The result is then -1,
    // which no test expects, so such a failure shows.
    const bool fExited = pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status);
    // Read only after waitpid, when the child has written everything it will write.
    if (pLog) {
        std::ifstream in(logPath);
        *pLog = std::string(std::istreambuf_iterator<char>(in), {});
    }
    close(logFd);
    unlink(logPath);
    return fExited ? WEXITSTATUS(status) : -1;
}

// 0 when the real, effective and saved ids are as given.
int IdsAre(uid_t ruid, uid_t euid, uid_t suid, gid_t rgid, gid_t egid, gid_t sgid)
{
    // Each failure has its own code. For example, a real uid of 65534 where 0 was expected returns
    // 11.
    uid_t r, e, s;
    gid_t gr, ge, gs;
    if (getresuid(&r, &e, &s) != 0 || getresgid(&gr, &ge, &gs) != 0) {
        return 10;
    }
    if (r != ruid || e != euid || s != suid) {
        return 11;
    }
    if (gr != rgid || ge != egid || gs != sgid) {
        return 12;
    }
    return 0;
}

bool InSupplementaryGroups(gid_t gid)
{
    gid_t groups[256];
    // With more than 256 groups getgroups returns -1, the loop does not run, and the answer is
    // false.
    const int n = getgroups(256, groups);
    for (int i = 0; i < n; ++i) {
        if (groups[i] == gid) {
            return true;
        }
    }
    return false;
}

// A user id without an entry in the user database.
uid_t UnknownUid()
{
    // Counts up from a high id until getpwuid finds no entry. If 4000123 exists, 4000124 is tried
    // next, and so on.
    uid_t uid = 4000123;
    while (getpwuid(uid)) {
        ++uid;
    }
    return uid;
}

// Files owned by the users of the test, in a directory everyone may enter.
class Credentials : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // Without root the switches cannot be made, and the failed ASSERT stops the test before
        // its body runs.
        ASSERT_EQ(geteuid(), 0u) << "credential switching is tested as root";
        char tmpl[] = "/tmp/vxcred.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // mkdtemp makes the directory 0700. Children that have become nobody or daemon must still
        // reach the scripts inside it.
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    }
    void TearDown() override
    {
        // A failed test leaves its directory behind for inspection.
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

    // A program printing its user id and exiting 42 when it runs as nobody.
    std::string Program(const char *name, uid_t uid, gid_t gid)
    {
        const fs::path path = dir_ / name;
        // The exit status shows which user ran the script: 42 as uid 65534, 1 as anyone else. The
        // printed uid lets pipe readers check the same thing.
        std::ofstream(path) << "#!/bin/sh\nid -u\n[ \"$(id -u)\" = 65534 ] && exit 42\nexit 1\n";
        EXPECT_EQ(chown(path.c_str(), uid, gid), 0);
        EXPECT_EQ(chmod(path.c_str(), 0755), 0);
        return path.string();
    }

    fs::path dir_;
};

} // namespace

TEST(CredentialsGroup, OnlyGroupOneKeepsRootRegainable)
{
    // In these cases the answer is true exactly when the second argument is 1, whatever the first
    // is.
    EXPECT_TRUE(IsEffectiveOnlyGroup(0, 1));
    EXPECT_TRUE(IsEffectiveOnlyGroup(kNobody, 1));
    EXPECT_FALSE(IsEffectiveOnlyGroup(0, 0));
    EXPECT_FALSE(IsEffectiveOnlyGroup(1, kNogroup));
}

TEST_F(Credentials, ByExecutableOfGroupOneSwitchesOnlyTheEffectiveIds)
{
    // A file of group 1 gives an effective-only switch. Real and saved ids stay 0, so
    // ResetEffectiveCredentials(0, 0) can get root back, as checked at the end.
    const std::string prog = Program("prog", kNobody, 1);
    EXPECT_EQ(InChild([&] {
                  if (!ResetCredentialsByExecutableImpl(prog, false)) {
                      return 1;
                  }
                  // The user's own group, not the file's.
                  if (int rc = IdsAre(0, kNobody, 0, 0, kNogroup, 0)) {
                      return rc;
                  }
                  if (!InSupplementaryGroups(kNogroup) || InSupplementaryGroups(0)) {
                      return 2;
                  }
                  // This succeeds only because the saved uid is still 0.
                  return ResetEffectiveCredentials(0, 0) && geteuid() == 0 ? 0 : 3;
              }),
              0);
}

TEST_F(Credentials, ByExecutableOfAnotherGroupSwitchesForGood)
{
    // A file of group 0 sets all three ids to nobody. If root could be regained afterwards, the
    // lambda returns 3.
    const std::string prog = Program("prog", kNobody, 0);
    EXPECT_EQ(InChild([&] {
                  if (!ResetCredentialsByExecutableImpl(prog.c_str(), true)) {
                      return 1;
                  }
                  if (int rc = IdsAre(kNobody, kNobody, kNobody, kNogroup, kNogroup, kNogroup)) {
                      return rc;
                  }
                  return ResetEffectiveCredentials(0, 0) ? 3 : 0;
              }),
              0);
}

TEST_F(Credentials, LinksAreFollowedOnlyWhenAsked)
{
    const std::string prog = Program("prog", kNobody, 0);
    // Without following, the link's own owner, root, is used, so the ids stay 0. With following,
    // the target's owner nobody applies.
    const fs::path link = dir_ / "link"; // made by root, so owned by root
    fs::create_symlink(prog, link);
    struct Case {
        const char *name;
        bool fFollow;
        uid_t uid;
        gid_t gid;
    } cases[] = {{"follow", true, kNobody, kNogroup}, {"no-follow", false, 0, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(InChild([&] {
                      if (!ResetCredentialsByExecutableImpl(link.c_str(), c.fFollow)) {
                          return 1;
                      }
                      return IdsAre(c.uid, c.uid, c.uid, c.gid, c.gid, c.gid);
                  }),
                  0);
    }
}

TEST_F(Credentials, ByExecutableFailuresLeaveTheIds)
{
    // Each failure must return false, leave every id at 0 and log its own message. The test looks
    // for that message in the child's captured standard error.
    const uid_t unknown = UnknownUid();
    const std::string stranger = Program("stranger", unknown, 0);
    struct Case {
        const char *name;
        const char *path;
        std::string message;
    } cases[] = {
        {"owner-unknown", stranger.c_str(), "ERROR: getpwuid(" + std::to_string(unknown) + ") [UID not found]"},
        {"missing", "/nonexistent/prog", "ERROR: stat(/nonexistent/prog) [No such file or directory]"},
        {"null", nullptr, "ERROR: path shall NOT be NULL"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        EXPECT_EQ(InChild(
                      [&] {
                          // A success that should not have happened is reported as code 1.
                          if (ResetCredentialsByExecutableImpl(c.path, true)) {
                              return 1;
                          }
                          return IdsAre(0, 0, 0, 0, 0, 0);
                      },
                      &log),
                  0);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
}

TEST_F(Credentials, ByNameEffectiveOrForGood)
{
    // True gives an effective-only switch, so real and saved ids stay 0. The second call, with
    // false, makes daemon permanent and must drop root's supplementary group 0.
    EXPECT_EQ(InChild([] {
                  if (!ResetCredentialsByNameImpl("nobody", true)) {
                      return 1;
                  }
                  return IdsAre(0, kNobody, 0, 0, kNogroup, 0);
              }),
              0);
    EXPECT_EQ(InChild([] {
                  if (!ResetCredentialsByNameImpl(std::string("daemon"), false)) {
                      return 1;
                  }
                  if (int rc = IdsAre(kDaemon, kDaemon, kDaemon, 1, 1, 1)) {
                      return rc;
                  }
                  return InSupplementaryGroups(0) ? 2 : 0;
              }),
              0);
    std::string log;
    // An unknown name returns false, leaves the ids at root, and logs the getpwnam error.
    EXPECT_EQ(InChild([] { return ResetCredentialsByNameImpl("vx-no-such-user", false) ? 1 : IdsAre(0, 0, 0, 0, 0, 0); },
                      &log),
              0);
    EXPECT_NE(log.find("ERROR: getpwnam(vx-no-such-user) [Name not found]"), std::string::npos) << log;
}

TEST_F(Credentials, GuardedFormsStartFromRoot)
{
    const std::string prog = Program("prog", kNobody, 0);
    // After an effective-only switch root is regained first.
    EXPECT_EQ(InChild([] {
                  // The guarded form is called while the effective uid is nobody. It can still
                  // switch to daemon because the saved uid 0 lets root be regained first.
                  if (!ResetCredentialsByNameImpl("nobody", true) || !ResetCredentialsByName("daemon", false)) {
                      return 1;
                  }
                  return IdsAre(kDaemon, kDaemon, kDaemon, 1, 1, 1);
              }),
              0);

    // After a permanent switch every guarded form refuses.
    struct Case {
        const char *name;
        std::function<bool()> call;
        const char *message;
    } cases[] = {
        {"by-name", [] { return ResetCredentialsByName("daemon", false); },
         "ERROR: You shall not pass by ResetCredentialsByName!"},
        {"by-name-string", [] { return ResetCredentialsByName(std::string("daemon"), true); },
         "ERROR: You shall not pass by ResetCredentialsByName!"},
        {"by-executable", [&] { return ResetCredentialsByExecutable(prog, true); },
         "ERROR: You shall not pass by ResetCredentialsByExecutable!"},
        {"by-entry",
         [] {
             struct passwd pw {};
             pw.pw_name = const_cast<char *>("daemon");
             pw.pw_uid = kDaemon;
             pw.pw_gid = 1;
             return ResetCredentials(pw, false);
         },
         "ERROR: You shall not pass by ResetCredentials!"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string log;
        EXPECT_EQ(InChild(
                      [&] {
                          // After this permanent switch, no form has root left to regain. Each
                          // guarded call must refuse, log its message and leave all ids at nobody.
                          if (!ResetCredentialsByNameImpl("nobody", false)) {
                              return 1;
                          }
                          if (c.call()) {
                              return 2;
                          }
                          return IdsAre(kNobody, kNobody, kNobody, kNogroup, kNogroup, kNogroup);
                      },
                      &log),
                  0);
        EXPECT_NE(log.find(c.message), std::string::npos) << log;
    }
}

TEST_F(Credentials, ProgramsRunAsTheirFilesOwnerWhenAsked)
{
    const std::string prog = Program("prog", kNobody, 0);
    const std::string stranger = Program("stranger", UnknownUid(), 0);

    // The caller stays root; only the child switches.
    EXPECT_EQ(VLIBCProcExecl(prog.c_str(), VLIBC_EXEC_OWNER_CREDS | VLIBC_FORK_STDIO_NULL, nullptr), 42);
    // The switch happened only in the child. Exit 42 showed that the script ran as nobody, while
    // the test process is still root.
    EXPECT_EQ(geteuid(), 0u);
    // Without VLIBC_EXEC_OWNER_CREDS the script runs as root and exits 1.
    EXPECT_EQ(VLIBCProcExecl(prog.c_str(), VLIBC_FORK_STDIO_NULL, nullptr), 1);
    // An owner with no user-database entry means the script never runs, and the call answers 255.
    EXPECT_EQ(VLIBCProcExecl(stranger.c_str(), VLIBC_EXEC_OWNER_CREDS, nullptr), 255) << "not started";

    FILE *pStream = VLIBCProcPopen(prog.c_str(), "rp", nullptr);
    ASSERT_NE(pStream, nullptr);
    char line[32] = {};
    // The script's first output line is its uid, read from the pipe.
    EXPECT_NE(fgets(line, sizeof line, pStream), nullptr);
    EXPECT_STREQ(line, "65534\n");
    // VLIBCProcPclose answers with a wait status, so exit code 42 appears as 42 << 8.
    EXPECT_EQ(VLIBCProcPclose(pStream), 42 << 8);

    pStream = VLIBCProcPopen(stranger.c_str(), "rp", nullptr);
    ASSERT_NE(pStream, nullptr);
    // The refused script prints nothing, and the pipe closes with the status of exit code 127.
    EXPECT_EQ(fgets(line, sizeof line, pStream), nullptr) << "not started";
    EXPECT_EQ(VLIBCProcPclose(pStream), 127 << 8);
}
