#pragma once
// The appliance fixture: describe a throwaway appliance, run a program in it through the
// appliance-run launcher, then read what the run left there.
//
//     vxt::Appliance a;
//     a.SetCapability("support_emmc_boot", "no");
//     a.AddVolume("/volume1");
//     a.MakeDir("/volume1/upd@te");
//     auto r = a.RunUpdater({"-h"});
//     EXPECT_EQ(r.status, 0);
//     EXPECT_THAT(r.syslog, testing::Contains(testing::HasSubstr("Start of the updater")));
//
// Appliance paths are absolute ("/etc.defaults/VERSION"). They are mapped into the upper layer of
// the appliance's overlay, resolving symlinks as the appliance would see them (the host's "/" is
// the lower layer, so "/sbin/x" lands in "<upper>/usr/sbin/x" on merged-/usr hosts). /tmp, /run
// and volumes are private to the appliance: the host's content there is never seen.
//
// Fixture operations that cannot do what they are asked throw std::runtime_error naming the step;
// GoogleTest reports it as the test's failure.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vxt {

struct RunResult {
    int status = -1;                   // the program's exit status, 128+N when killed by signal N
    std::string out;                   // its standard output
    std::string err;                   // its standard error (and the launcher's own messages)
    std::vector<std::string> syslog;   // message part of every syslog line of this run
};

// One captured syslog line taken apart ("<11>Dec 12 14:00:00 updater: text").
struct SyslogRecord {
    int priority = -1;      // facility * 8 + severity; -1 when the line has no "<N>"
    std::string tag;        // "updater", or "updater[123]" with LOG_PID
    std::string message;    // "text"
};
SyslogRecord ParseSyslogLine(std::string_view line);

class Appliance {
public:
    Appliance();   // fresh throwaway root; removed on success, kept on test failure
    ~Appliance();
    Appliance(const Appliance&) = delete;
    Appliance& operator=(const Appliance&) = delete;

    std::filesystem::path Upper() const;   // host path of the upper layer
    std::filesystem::path Dir() const;     // host directory holding the upper layer and the syslog file

    void WriteFile(std::string_view path, std::string_view content, mode_t mode = 0644);
    void MakeDir(std::string_view path, mode_t mode = 0755);   // with missing parents
    void Symlink(std::string_view target, std::string_view path);
    void Remove(std::string_view path);   // hides a lower-layer path too (overlay whiteout)
    // Sets key="value" in "/etc.defaults/vexainfo.conf", keeping its other lines.
    void SetCapability(std::string_view key, std::string_view value);
    // Writes a key-value file: one key="value" line per pair, in order.
    void SetVersionFile(std::string_view path, const std::vector<std::pair<std::string, std::string>>& kv);
    void SetNetworkInstall(bool yes);   // yes: "/initrd" absent; no (default): "/initrd" present
    void AddVolume(std::string_view path, std::string_view size = "64M", bool readOnly = false);   // tmpfs
    void EnablePackage(std::string_view name);   // "/var/packages/NAME/enabled"
    void AddBlockDevice(const std::filesystem::path& image, std::string_view name);   // "sda4" -> /dev/sda4
    // An ext2/ext4 image of `size` ("64M", "5G": sparse) holding a copy of contentDir, if given,
    // with mke2fs's feature list `features` ("^extent,^64bit") beside the type's defaults.
    // Images live in a directory of the test process, removed when the process ends.
    static std::filesystem::path MakeExtImage(std::string_view type, std::string_view size,
                                              const std::filesystem::path& contentDir = {},
                                              std::string_view features = {});
    void Bind(const std::filesystem::path& hostPath, std::string_view path);
    void InstallProgram(const std::filesystem::path& hostBinary, std::string_view path);   // copied, mode 0755
    // "ok", "errno:N", or per argument "1=ok,0=errno:16" (other arguments answer ENOSYS).
    void SetSyscall405(std::string_view result);
    void SetEnv(std::string_view key, std::string_view value);   // for every later run
    void SetStdin(std::string_view content);                     // for every later run

    RunResult RunUpdater(const std::vector<std::string>& args, std::string_view argv0 = "/volume1/upd@te/updater",
                         std::string_view cwd = "/");
    RunResult Run(const std::vector<std::string>& argvWithProgram, std::string_view argv0 = {},
                  std::string_view cwd = "/");

    std::string ReadFile(std::string_view path) const;   // as the appliance sees it after a run
    bool Exists(std::string_view path) const;             // like stat(): follows a final symlink
    std::vector<std::string> SyslogLines() const;         // message part of every captured line so far
    std::vector<std::string> RawSyslogLines() const;      // every captured line as sent

    // The host path where an appliance path is stored in the upper layer.
    std::filesystem::path UpperPath(std::string_view path) const;

private:
    struct Entry;
    Entry Lookup(const std::string& resolved) const;
    std::string Resolve(std::string_view path, bool followLast) const;
    bool IsPrivate(const std::string& resolved) const;
    bool LowerVisible(const std::string& resolved) const;
    void EnsureUpperDirs(const std::string& resolved, mode_t lastMode, bool setLastMode);
    void RemoveUpperEntry(const std::string& resolved);

    std::filesystem::path dir_;
    std::filesystem::path upper_;
    std::filesystem::path syslog_;
    std::vector<std::string> launcherArgs_;   // --tmpfs, --blockdev, --bind, --syscall405, --env, --stdin
    std::vector<std::string> privatePaths_;   // resolved; lower layer never seen below them
};

// The installed system most runs start from: release 6.2, build 25556, of the model
// "vexa_alpine_vx1618+" (its "/etc.defaults/VERSION" and the capability "unique").
void InstallRelease(Appliance& a);

// A patch's "VERSION" in the patch directory: release 6.2, build 25600, for the model, with
// `extra` keys after the version's.
void SetPatchVersion(Appliance& a, std::string_view patchDir, std::string_view unique = "vexa_alpine_vx1618+",
                     const std::vector<std::pair<std::string, std::string>>& extra = {});

// Inside a program that appliance-run started (a *_sandbox_test): whether it runs in the sandbox,
// and every syslog line of this run captured so far, including all the calling process logged
// before the call.
bool InSandbox();
std::vector<std::string> SandboxSyslogLines();     // message parts
std::vector<std::string> SandboxRawSyslogLines();  // lines as sent

}  // namespace vxt

// Skips the current test with one clear line when not root; fails (never skips) when CI=true.
#define VXT_REQUIRE_ROOT()                                                                        \
    do {                                                                                          \
        if (::geteuid() != 0) {                                                                   \
            const char* vxt_ci_ = std::getenv("CI");                                              \
            if (vxt_ci_ != nullptr && std::string_view(vxt_ci_) == "true")                        \
                GTEST_FAIL() << "needs root (uid " << ::geteuid() << "); CI=true forbids skipping"; \
            GTEST_SKIP() << "needs root (uid " << ::geteuid() << "): the appliance sandbox uses "  \
                            "mount namespaces, overlayfs and loop devices";                       \
        }                                                                                         \
    } while (0)
