// The appliance sandbox seen from a test: what a program run in it sees, and what it leaves.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>

#include "vxtesting/appliance.h"
#include "vxtesting/emulation.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs the script with /bin/sh -c inside the appliance, so each test can use shell redirections,
// pipes and $$ in one command.
vxt::RunResult Shell(vxt::Appliance& a, const std::string& script)
{
    return a.Run({"/bin/sh", "-c", script});
}

// A host directory of the test, removed at the end.
struct HostDir {
    std::filesystem::path path;
    // mkdtemp fills in the XXXXXX of the template in place, which is why the template is a mutable
    // std::string handed over through data(); a failure throws, so a HostDir always names a
    // directory it created.
    HostDir()
    {
        std::string tmpl = "/tmp/vxt-hostdir-XXXXXX";
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    // Removes the whole tree, including anything a test or a bind wrote into it.
    ~HostDir() { std::filesystem::remove_all(path); }
};

void WriteHostFile(const std::filesystem::path& p, const std::string& content)
{
    // The temporary stream truncates the file and closes at the end of this statement, so the
    // content is on disk before the caller's next line.
    std::ofstream(p) << content;
}

std::string ReadHostFile(const std::filesystem::path& p)
{
    // A file that cannot be opened yields an empty string, not an exception.
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Shell-style statuses: a program ended by a signal reports 128 plus the signal number, e.g. 128 +
// 15 = 143 for SIGTERM.
TEST(Sandbox, ExitStatusIsTheProgramsOwn)
{
    VXT_REQUIRE_ROOT();
    struct Case {
        const char* name;
        const char* script;
        int status;
    } cases[] = {
        {"success", "exit 0", 0},
        {"failure", "exit 3", 3},
        {"status 255", "exit 255", 255},
        {"killed by SIGTERM", "kill -TERM $$", 128 + SIGTERM},
        {"killed by SIGKILL", "kill -KILL $$", 128 + SIGKILL},
    };
    // One appliance serves every case, so a status must not depend on earlier runs in the same
    // sandbox.
    vxt::Appliance a;
    for (const auto& c : cases)
        EXPECT_EQ(Shell(a, c.script).status, c.status) << c.name;
}

TEST(Sandbox, CapturesOutputsAndTakesStandardInput)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance a;
    auto r = Shell(a, "echo out; echo err >&2; read line; echo \"[$line]\"");
    EXPECT_EQ(r.out, "out\n[]\n");   // stdin is /dev/null by default
    EXPECT_EQ(r.err, "err\n");
    // The input set here is given to the runs that follow, and the run before it saw only end of
    // file.
    a.SetStdin("typed\n");
    EXPECT_EQ(Shell(a, "read line; echo \"$line\"").out, "typed\n");
}

TEST(Sandbox, Argv0AndWorkingDirectoryAreSettable)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance a;
    a.MakeDir("/volume1/upd@te");
    // The second argument replaces argv[0]; /proc/self/cmdline holds each argument followed by a
    // NUL: 23 + 1 bytes for the path and 18 + 1 for the argument give the 43 expected.
    auto r = a.Run({"/bin/cat", "/proc/self/cmdline"}, "/volume1/upd@te/updater");
    EXPECT_EQ(r.out, std::string("/volume1/upd@te/updater\0/proc/self/cmdline\0", 43));
    // The third argument is the working directory; without it a run starts in /.
    EXPECT_EQ(a.Run({"/bin/pwd"}, {}, "/volume1/upd@te").out, "/volume1/upd@te\n");
    EXPECT_EQ(a.Run({"/bin/pwd"}).out, "/\n");
}

TEST(Sandbox, ProgramNotFoundIsLikeAShell)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance a;
    auto r = a.Run({"/no/such/program"});
    // 127 is the status a shell gives for a command it cannot find, and the launcher names the
    // failing exec on stderr.
    EXPECT_EQ(r.status, 127);
    EXPECT_THAT(r.err, HasSubstr("appliance-run: exec /no/such/program: No such file or directory"));
}

TEST(Sandbox, SyslogLinesAreCapturedPerRun)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance a;
    // The run's syslog holds only the message text, with tag and header removed.
    auto first = a.Run({"/usr/bin/logger", "-t", "updater", "-p", "user.err", "updater.cpp:42 first line"});
    EXPECT_EQ(first.status, 0);
    EXPECT_THAT(first.syslog, ElementsAre("updater.cpp:42 first line"));
    auto second = Shell(a, "logger -t updater one; logger -t updater two");
    EXPECT_THAT(second.syslog, ElementsAre("one", "two"));
    // Each RunResult holds only its own run's lines, while SyslogLines gathers every run of the
    // appliance in order.
    EXPECT_THAT(a.SyslogLines(), ElementsAre("updater.cpp:42 first line", "one", "two"));

    const auto raw = a.RawSyslogLines();
    ASSERT_EQ(raw.size(), 3u);
    EXPECT_THAT(raw[0], ::testing::StartsWith("<11>"));
    vxt::SyslogRecord rec = vxt::ParseSyslogLine(raw[0]);
    // The priority is facility times eight plus severity: user (1) times 8 plus err (3) gives 11.
    EXPECT_EQ(rec.priority, 11);   // user.err
    EXPECT_EQ(rec.tag, "updater");
    EXPECT_EQ(rec.message, "updater.cpp:42 first line");
}

TEST(Sandbox, ParsesSyslogLinesAsSyslogWritesThem)
{
    struct Case {
        const char* line;
        int priority;
        const char* tag;
        const char* message;
    } cases[] = {
        {"<11>Dec 12 14:00:00 updater: updater.cpp:42 Start", 11, "updater", "updater.cpp:42 Start"},
        {"<14>Jan  2 03:04:05 updater[77]: a: b", 14, "updater[77]", "a: b"},
        {"<3>Dec 12 14:00:00 no tag here", 3, "", "no tag here"},
        {"plain text", -1, "", "plain text"},
    };
    for (const auto& c : cases) {
        auto r = vxt::ParseSyslogLine(c.line);
        EXPECT_EQ(r.priority, c.priority) << c.line;
        EXPECT_EQ(r.tag, c.tag) << c.line;
        EXPECT_EQ(r.message, c.message) << c.line;
    }
}

TEST(Sandbox, TmpIsPrivateAndItsContentComesBack)
{
    VXT_REQUIRE_ROOT();
    HostDir host;   // lives in the host's /tmp
    WriteHostFile(host.path / "marker", "host");
    vxt::Appliance a;
    a.WriteFile("/tmp/seeded", "from the test");
    a.WriteFile("/tmp/doomed", "x");
    const std::string inside = "/tmp/vxt-left-by-the-run-" + std::to_string(getpid());
    // The marker line prints only if the host's /tmp were visible; cat adds no newline after "from
    // the test", so stat's 1777 (world-writable with the sticky bit) follows it directly.
    auto r = Shell(a, "test ! -e " + host.path.string() + "/marker || echo host tmp visible;"
                      "cat /tmp/seeded; rm /tmp/doomed; echo left > " + inside + "; stat -c %a /tmp");
    EXPECT_EQ(r.out, "from the test1777\n");
    // What the run left in its /tmp is read back through the appliance, not at the same path on
    // the host.
    EXPECT_EQ(a.ReadFile(inside), "left\n");
    EXPECT_FALSE(a.Exists("/tmp/doomed"));
    EXPECT_FALSE(std::filesystem::exists(inside)) << "the run wrote into the host's /tmp";
    EXPECT_EQ(ReadHostFile(host.path / "marker"), "host");
}

TEST(Sandbox, FixedPathsNeverReachTheHost)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance a;
    // The process id keeps the probe name apart from that of another test process running at the
    // same time.
    const std::string name = "vxt-sandbox-probe-" + std::to_string(getpid());
    auto r = Shell(a, "echo etc > /etc/" + name + "; echo log > /var/log/" + name + "; echo run > /run/" + name);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(a.ReadFile("/etc/" + name), "etc\n");
    EXPECT_EQ(a.ReadFile("/var/log/" + name), "log\n");
    EXPECT_EQ(a.ReadFile("/run/" + name), "run\n");
    EXPECT_EQ(a.ReadFile("/var/run/" + name), "run\n");   // through the host's /var/run -> /run
    // Each file must exist only inside the sandbox, never at the same path on the host.
    for (const char* dir : {"/etc/", "/var/log/", "/run/"})
        EXPECT_FALSE(std::filesystem::exists(dir + name)) << dir;
}

TEST(Sandbox, RemovedLowerPathsAreHidden)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance a;
    ASSERT_TRUE(std::filesystem::exists("/etc/passwd"));
    // Without SetNetworkInstall, /initrd is present, both to the test's view and to a program run
    // inside.
    EXPECT_TRUE(a.Exists("/initrd"));   // an upgrade, not a network installation, by default
    EXPECT_EQ(Shell(a, "test -d /initrd").status, 0);
    a.SetNetworkInstall(true);
    a.Remove("/etc/passwd");
    EXPECT_FALSE(a.Exists("/initrd"));
    EXPECT_FALSE(a.Exists("/etc/passwd"));
    // Both tests fail, so the or-chain ends with status 1; a 0 would mean one hidden path were
    // still reachable.
    EXPECT_EQ(Shell(a, "test -e /initrd || test -e /etc/passwd").status, 1);
    a.SetNetworkInstall(false);
    // Turning the setting off brings /initrd back, so the setting can be changed between runs of
    // one appliance.
    EXPECT_EQ(Shell(a, "test -d /initrd").status, 0);

    // A directory made again where a host directory was removed starts empty.
    a.Remove("/usr/share/doc");
    // Remove then MakeDir leaves a directory that shows none of the host's files, so ls lists only
    // the file written afterwards.
    a.MakeDir("/usr/share/doc");
    a.WriteFile("/usr/share/doc/only", "1");
    EXPECT_EQ(Shell(a, "ls /usr/share/doc").out, "only\n");
    EXPECT_TRUE(std::filesystem::exists("/usr/share/doc")) << "the host lost its directory";
}

TEST(Sandbox, PathsFollowTheHostsSymlinks)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance a;
    std::error_code ec;
    // On a merged-/usr host /sbin is a symlink into usr, and the appliance must resolve paths the
    // same way.
    const bool mergedUsr = std::filesystem::is_symlink("/sbin", ec);
    a.WriteFile("/sbin/vxt-tool", "#!/bin/sh\necho tool \"$@\"\n", 0755);
    if (mergedUsr) {
        // UpperPath follows the host's symlink, so the file lands under usr/sbin in the upper
        // layer.
        EXPECT_EQ(a.UpperPath("/sbin/vxt-tool"), a.Upper() / "usr/sbin/vxt-tool");
    }
    // A real sbin directory in the upper layer would cover the lower symlink and hide every host
    // program under /sbin.
    EXPECT_FALSE(std::filesystem::is_directory(a.Upper() / "sbin") && mergedUsr)
        << "an upper sbin directory would hide the host's";
    // The same tool is reached through both paths, and the host's mke2fs under /sbin stays visible
    // beside it.
    auto r = Shell(a, "/sbin/vxt-tool a; /usr/sbin/vxt-tool b; test -x /sbin/mke2fs && echo lower still there");
    EXPECT_EQ(r.out, "tool a\ntool b\nlower still there\n");

    // The link is made before its target exists and is followed only when read.
    a.Symlink("/etc.defaults/VERSION", "/etc/VERSION-link");
    // Version files are written as key="value" lines in the order given.
    a.SetVersionFile("/etc.defaults/VERSION", {{"majorversion", "5"}, {"buildnumber", "4458"}});
    EXPECT_EQ(a.ReadFile("/etc/VERSION-link"), "majorversion=\"5\"\nbuildnumber=\"4458\"\n");
    EXPECT_EQ(Shell(a, "cat /etc/VERSION-link").out, "majorversion=\"5\"\nbuildnumber=\"4458\"\n");
}

TEST(Sandbox, CapabilitiesAndPackagesAreFixtureFiles)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance a;
    a.SetCapability("supportraid", "yes");
    a.SetCapability("support_emmc_boot", "no");
    // Setting a key again replaces its value in place: supportraid keeps its first position though
    // it was set last.
    a.SetCapability("supportraid", "no");
    EXPECT_EQ(a.ReadFile("/etc.defaults/vexainfo.conf"), "supportraid=\"no\"\nsupport_emmc_boot=\"no\"\n");
    a.EnablePackage("Asterisk");
    EXPECT_EQ(Shell(a, "test -f /var/packages/Asterisk/enabled").status, 0);
}

TEST(Sandbox, InstalledProgramsRunFromTheirAppliancePath)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance a;
    // The probe is copied to the given appliance path and runs from there; with no syscall 405
    // setting it reports the kernel's ENOSYS, 38.
    a.InstallProgram(VXT_SYSCALL405_PROBE, "/usr/bin/cksum");
    auto r = a.Run({"/usr/bin/cksum", "1"});
    EXPECT_EQ(r.out, "-1 38\n");
    // An installed program is made executable with mode 755.
    EXPECT_EQ(a.Run({"/bin/stat", "-c", "%a", "/usr/bin/cksum"}).out, "755\n");
}

TEST(Sandbox, Syscall405AnswersAsAsked)
{
    VXT_REQUIRE_ROOT();
    struct Case {
        const char* name;
        const char* setting;   // nullptr: no filter
        const char* arg1;      // answer to syscall(405, 1)
        const char* arg0;      // answer to syscall(405, 0)
    } cases[] = {
        {"no filter: the kernel's ENOSYS", nullptr, "-1 38\n", "-1 38\n"},
        {"granted", "ok", "0 0\n", "0 0\n"},
        {"refused", "errno:12", "-1 12\n", "-1 12\n"},
        {"allocation granted, release refused", "1=ok,0=errno:16", "0 0\n", "-1 16\n"},
        {"only the release named", "0=errno:5", "-1 38\n", "-1 5\n"},
    };
    for (const auto& c : cases) {
        // A new appliance for each case, so one case's setting cannot reach the next.
        vxt::Appliance a;
        if (c.setting)
            a.SetSyscall405(c.setting);
        EXPECT_EQ(a.Run({VXT_SYSCALL405_PROBE, "1"}).out, c.arg1) << c.name;
        // A setting of the form arg=answer,... answers only the arguments it names; any other
        // argument still gets the kernel's ENOSYS, as the last case shows for argument 1.
        EXPECT_EQ(a.Run({VXT_SYSCALL405_PROBE, "0"}).out, c.arg0) << c.name;
        // Children of the program get the same answers; other calls are untouched.
        auto r = a.Run({"/bin/sh", "-c", std::string(VXT_SYSCALL405_PROBE) + " 1; echo $(id -u)"});
        // id -u still prints 0 after the probe, so syscalls other than 405 are left alone.
        EXPECT_EQ(r.out, std::string(c.arg1) + "0\n") << c.name;
    }
}

TEST(Sandbox, BlockDevicesAreLoopBackedAndMountable)
{
    VXT_REQUIRE_ROOT();
    HostDir content;
    WriteHostFile(content.path / "hello.txt", "hello from ext4\n");
    // MakeExtImage is static: an image can be built before any appliance exists, here seeded with
    // the files of a host directory.
    const auto ext4 = vxt::Appliance::MakeExtImage("ext4", "16M", content.path);
    const auto ext2 = vxt::Appliance::MakeExtImage("ext2", "8M");
    vxt::Appliance a;
    a.AddBlockDevice(ext4, "sda4");
    // A device may be named bare or with its /dev path.
    a.AddBlockDevice(ext2, "/dev/md0");
    // The exit codes 10 and 11 tell which step failed when the status check reports it.
    auto r = Shell(a,
                   "test -b /dev/sda4 && test -b /dev/md0 || exit 10;"
                   "blockdev --getsize64 /dev/sda4 /dev/md0;"
                   "mkdir -p /mnt/sys && /bin/mount /dev/sda4 /mnt/sys || exit 11;"
                   "cat /mnt/sys/hello.txt; echo written > /mnt/sys/new.txt;"
                   "grep -c '^/dev/sda4 /mnt/sys ext4 rw' /proc/mounts;"
                   "/bin/mount -o ro /dev/md0 /tmp && grep -c '^/dev/md0 /tmp ext2 ro' /proc/mounts");
    EXPECT_EQ(r.status, 0) << r.err;
    // The sizes are the image sizes: 16 × 1048576 = 16777216 and 8 × 1048576 = 8388608 bytes.
    EXPECT_EQ(r.out, "16777216\n8388608\nhello from ext4\n1\n1\n");

    // The image kept what the run wrote; no loop device holds it any more.
    auto check = vxt::Appliance().Run({"/sbin/losetup", "-j", ext4.string()});
    EXPECT_EQ(check.out, "");
    a.AddVolume("/volume1");
    // A second run mounts the image again and reads the file the first run wrote, so writes
    // reached the image itself.
    auto again = Shell(a, "mount -o ro /dev/sda4 /mnt/sys && cat /mnt/sys/new.txt");
    EXPECT_EQ(again.out, "written\n") << again.err;
}

TEST(Sandbox, VolumesAreSizedTmpfsMounts)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance a;
    a.AddVolume("/volume1", "8M");
    a.AddVolume("/volume2", "6G");
    // The third argument mounts the volume read-only, though the test can still seed it from
    // outside.
    a.AddVolume("/volumeUSB1/usbshare", "2M", true);
    a.WriteFile("/volume1/upd@te/VERSION", "seed\n");
    a.WriteFile("/volumeUSB1/usbshare/readme", "ro content\n");
    // stat -f prints the type, the count of blocks and the block size: 8M / 4096 = 2048, 6G / 4096
    // = 1572864 and 2M / 4096 = 512.
    auto r = Shell(a,
                   "stat -f -c '%T %b %S' /volume1 /volume2 /volumeUSB1/usbshare;"
                   "cat /volume1/upd@te/VERSION /volumeUSB1/usbshare/readme;"
                   "grep -c '^tmpfs /volumeUSB1/usbshare tmpfs ro,' /proc/mounts;"
                   "touch /volumeUSB1/usbshare/x 2>/dev/null || echo refused;"
                   "echo result > /volume1/upd@te/out; rm /volume1/upd@te/VERSION");
    EXPECT_EQ(r.out,
              "tmpfs 2048 4096\ntmpfs 1572864 4096\ntmpfs 512 4096\nseed\nro content\n1\nrefused\n");
    EXPECT_EQ(a.ReadFile("/volume1/upd@te/out"), "result\n");
    EXPECT_FALSE(a.Exists("/volume1/upd@te/VERSION"));
    EXPECT_EQ(a.ReadFile("/volumeUSB1/usbshare/readme"), "ro content\n");

    // A full volume says so, as on the appliance.
    auto full = Shell(a, "dd if=/dev/zero of=/volume1/big bs=1M count=9 2>&1 | grep -c 'No space left'");
    EXPECT_EQ(full.out, "1\n");
}

TEST(Sandbox, BindsShowHostPathsInside)
{
    VXT_REQUIRE_ROOT();
    HostDir host;
    std::filesystem::create_directory(host.path / "dir");
    WriteHostFile(host.path / "dir" / "file", "in dir\n");
    WriteHostFile(host.path / "flash", "0000");
    vxt::Appliance a;
    a.Bind(host.path / "dir", "/usr/vexa/data");
    // A single file can be bound as well as a directory, here standing in for a device node.
    a.Bind(host.path / "flash", "/dev/mtd5");
    // The flash file has no newline, hence the echo; printf writes without one, so the host file
    // becomes exactly 1111.
    auto r = Shell(a, "cat /usr/vexa/data/file; cat /dev/mtd5; echo; printf 1111 > /dev/mtd5");
    EXPECT_EQ(r.out, "in dir\n0000\n") << r.err;
    // Writes through a bind reach the host file itself.
    EXPECT_EQ(ReadHostFile(host.path / "flash"), "1111");
}

TEST(Sandbox, ProcessesLeftBehindEndWithTheProgram)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance a;
    // The background sleeper would hold the run forever if it outlived the program.
    auto r = Shell(a, "sleep 100000 >/dev/null 2>&1 & echo $$ $PPID");
    EXPECT_EQ(r.status, 0);
#if defined(VXT_USER_MODE_EMULATOR)
    // The emulated init keeps a thread of the emulator's own, which takes the next process number.
    EXPECT_EQ(r.out, "3 1\n");   // the program runs under the sandbox's own init
#else
    // The sandbox has its own process numbers: its init is 1 and the program, its first child, is
    // 2.
    EXPECT_EQ(r.out, "2 1\n");   // the program runs under the sandbox's own init
#endif
}

// The launcher's own failures are told apart from the program's status.
TEST(Sandbox, LauncherFailuresExit125WithOneLine)
{
    VXT_REQUIRE_ROOT();
    HostDir host;
    struct Case {
        const char* name;
        std::vector<std::string> options;
        const char* message;
    } cases[] = {
        {"missing bind source", {"--bind", "/no/such/source:/x"}, "appliance-run: stat bind source /no/such/source: "},
        {"bad volume size", {"--tmpfs", "/volume1:lots"}, "appliance-run: --tmpfs wants"},
        {"bad syscall answer", {"--syscall405", "maybe"}, "appliance-run: --syscall405 wants"},
        {"missing image", {"--blockdev", "/no/such.img:sda1"}, "appliance-run: open block device image /no/such.img: "},
        {"missing working directory", {"--chdir", "/no/such/dir"}, "appliance-run: chdir /no/such/dir inside the sandbox"},
    };
    for (const auto& c : cases) {
        // Each case gets its own root path under the host directory, named after the case.
        std::vector<std::string> argv = {VXT_APPLIANCE_RUN, "--root", (host.path / c.name).string()};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.insert(argv.end(), {"--", "/bin/true"});
        std::vector<char*> args;
        for (auto& s : argv)
            args.push_back(s.data());
        args.push_back(nullptr);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Only the launcher's stderr goes to the pipe; the test reads its message from there.
            dup2(fds[1], 2);
            execv(args[0], args.data());
            // Reached only if execv fails; 99 then differs from the expected 125.
            _exit(99);
        }
        // The parent closes its write end so that read sees end of file once the launcher and its
        // children are gone.
        close(fds[1]);
        std::string err;
        char buf[4096];
        // Stderr is read to its end before waitpid, so a long message cannot block the launcher on
        // a full pipe.
        for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
            err.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 125) << c.name;
        EXPECT_THAT(err, HasSubstr(c.message)) << c.name;
    }
}

// A launcher started with its program's standard input and output on pipes of the test.
struct RunningLauncher {
    // Set in the constructor by fork; Wait reaps it.
    pid_t pid = -1;
    int in = -1;    // the program's standard input: closing it ends a program that reads it
    int out = -1;   // the program's standard output

    RunningLauncher(const std::filesystem::path& upper, const std::string& script)
    {
        int rgIn[2], rgOut[2];
        // O_CLOEXEC closes the test's ends of the pipes in the launcher on exec; the copies made
        // by dup2 on 0 and 1 lack the flag and survive, so the program holds only its own ends.
        if (pipe2(rgIn, O_CLOEXEC) != 0 || pipe2(rgOut, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2");
        pid = fork();
        // In the child the pipes take the place of stdin and stdout, and --stdin /dev/stdin passes
        // that input on to the program in the sandbox.
        if (pid == 0) {
            dup2(rgIn[0], 0);
            dup2(rgOut[1], 1);
            execl(VXT_APPLIANCE_RUN, VXT_APPLIANCE_RUN, "--root", upper.c_str(), "--stdin", "/dev/stdin", "--",
                  "/bin/sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            // Reached only if execl fails; 99 then shows as a nonzero result of Wait.
            _exit(99);
        }
        // The parent drops the child's ends; otherwise the program would never see end of file on
        // its input.
        close(rgIn[0]);
        close(rgOut[1]);
        in = rgIn[1];
        out = rgOut[0];
    }

    // The next line of the program's output, without its newline.
    std::string Line()
    {
        std::string line;
        char c;
        // Reads one byte at a time so nothing past the newline is consumed; at end of file it
        // returns what it has, possibly an empty string.
        while (read(out, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    int Wait()
    {
        // Closing the input ends the script's read, and the script then exits; waitpid follows so
        // the process is reaped.
        close(in);
        close(out);
        int status = 0;
        waitpid(pid, &status, 0);
        // A run ended by a signal gives -1, which no exit status can equal.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

// Runs side by side each keep to a processor of their own (the emulated devices' requests are
// answered on the processor that asks), or, when none is free, go where the scheduler puts them.
TEST(Sandbox, RunsSideBySideNeverShareAProcessor)
{
    VXT_REQUIRE_ROOT();
    cpu_set_t ours;
    // The test's own affinity bounds what the runs can be given; with fewer than two processors
    // there is nothing to compare.
    ASSERT_EQ(sched_getaffinity(0, sizeof ours, &ours), 0);
    if (CPU_COUNT(&ours) < 2)
        GTEST_SKIP() << "one processor only";
    HostDir host;
    // The script prints its allowed processors, then waits on read, so it keeps its processor
    // until Wait closes its input.
    const std::string script = "grep Cpus_allowed_list: /proc/self/status | cut -f2; read line; exit 0";
    std::vector<std::unique_ptr<RunningLauncher>> runs;
    std::vector<std::string> lists;
    // Every run keeps its claim until the test closes its input: all of them run at once.
    for (int i = 0; i < 3; ++i) {
        runs.push_back(std::make_unique<RunningLauncher>(host.path / std::to_string(i), script));
        // Reading the line before starting the next run makes sure each run holds its processor
        // before the next one asks for one.
        lists.push_back(runs.back()->Line());
    }
    for (auto& run : runs)
        EXPECT_EQ(run->Wait(), 0);

    // What the test process may use, as the kernel lists it.
    std::ifstream status("/proc/self/status");
    std::string line, whole;
    while (std::getline(status, line))
        if (line.rfind("Cpus_allowed_list:\t", 0) == 0)
            whole = line.substr(line.find('\t') + 1);
    std::set<std::string> single;
    for (const auto& l : lists) {
        if (l == whole)
            continue;   // every processor was claimed by other runs
        // A claimed processor is one number, e.g. "3"; a comma or dash means a list or range, such
        // as "0-3".
        EXPECT_EQ(l.find_first_of(",-"), std::string::npos) << "not one processor: " << l;
        // The set insert fails on a second run with the same processor.
        EXPECT_TRUE(single.insert(l).second) << "two runs on processor " << l;
    }
}

}  // namespace
