// The appliance fixture: an upper directory over the host's "/" as the launcher will mount it.
#include "vxtesting/appliance.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <sstream>

#include "../common/path_walk.h"
#include "internal.h"

namespace vxt {

namespace {

// Paths whose content never comes from the host: the launcher mounts fresh file systems there.
constexpr std::string_view kAlwaysPrivate[] = {"/tmp", "/run", "/dev", "/proc", "/sys"};

// Component-wise prefix test: Below("/tmp/a", "/tmp") and Below("/tmp", "/tmp") hold, but
// Below("/tmpx", "/tmp") does not, because the character after the prefix must be '/'. The root
// contains every path.
bool Below(std::string_view path, std::string_view dir)
{
    if (dir == "/")
        return true;
    return path == dir || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// Expects an absolute path with at least one slash: "/etc" gives "/" and "/etc/a" gives "/etc".
std::string ParentOf(const std::string& resolved)
{
    size_t slash = resolved.rfind('/');
    return slash == 0 ? std::string("/") : resolved.substr(0, slash);
}

// A character device numbered 0:0 in the upper layer is the overlay's whiteout, which hides the
// host's entry of the same name.
bool IsWhiteout(const struct stat& st) { return S_ISCHR(st.st_mode) && st.st_rdev == makedev(0, 0); }

// Only an attribute of exactly one byte 'y' counts as opaque. A missing attribute or a failing
// call returns a negative count, which means not opaque.
bool IsOpaque(const std::string& hostDir)
{
    char value[4] = {};
    ssize_t n = lgetxattr(hostDir.c_str(), "trusted.overlay.opaque", value, sizeof value);
    return n == 1 && value[0] == 'y';
}

// The caller passes the size that lstat reported. readlink writes no terminator, so the string is
// cut to the count it returned.
std::string ReadLink(const std::string& path, size_t size)
{
    std::string target(size + 1, '\0');
    ssize_t n = readlink(path.c_str(), target.data(), target.size());
    if (n < 0)
        detail::ThrowErrno("readlink " + path, errno);
    target.resize(static_cast<size_t>(n));
    return target;
}

// Never replaces a file: O_EXCL makes it fail on an existing entry, so callers unlink first, and
// O_NOFOLLOW refuses a link in the last place. Content is written while the file is still 0600;
// fchmod then sets the exact mode, which the umask does not touch.
void WriteAll(const std::string& path, std::string_view content, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        detail::ThrowErrno("create " + path, errno);
    size_t off = 0;
    while (off < content.size()) {
        ssize_t n = write(fd, content.data() + off, content.size() - off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            detail::ThrowErrno("write " + path, e);
        }
        off += static_cast<size_t>(n);
    }
    if (fchmod(fd, mode) != 0) {
        int e = errno;
        close(fd);
        detail::ThrowErrno("chmod " + path, e);
    }
    if (close(fd) != 0)
        detail::ThrowErrno("close " + path, errno);
}

// Returns the text before the first '=', stripped of blanks and tabs, so "  unique = x" gives
// "unique". A line without '=' gives the whole trimmed line.
std::string KeyOf(std::string_view line)
{
    size_t eq = line.find('=');
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t'))
        key.remove_prefix(1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
        key.remove_suffix(1);
    return std::string(key);
}

}  // namespace

// Result of Lookup for one resolved path of the merged view.
struct Appliance::Entry {
    bool exists = false;
    bool isDir = false;
    bool isLink = false;
    std::string linkTarget;
    // Upper-layer path or the host's own path, so readers use this and never re-resolve.
    std::string host;   // where the entry the appliance sees is stored on the host
};

Appliance::Appliance()
{
    // An unset or empty TMPDIR falls back to "/tmp".
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vxt-appliance-XXXXXX";
    if (!mkdtemp(tmpl.data()))
        detail::ThrowErrno("mkdtemp " + tmpl, errno);
    dir_ = tmpl;
    // root is the upper layer handed to the launcher. syslog.txt is created empty so
    // RawSyslogLines can read it before any run.
    upper_ = dir_ / "root";
    syslog_ = dir_ / "syslog.txt";
    if (mkdir(upper_.c_str(), 0755) != 0)
        detail::ThrowErrno("mkdir " + upper_.string(), errno);
    WriteAll(syslog_, "", 0644);
    // By default the appliance gets an /initrd directory.
    SetNetworkInstall(false);
}

Appliance::~Appliance()
{
    // On failure the whole directory is kept. Removal errors are only printed, because a
    // destructor must not throw.
    if (::testing::Test::HasFailure()) {
        std::fprintf(stderr, "vxt: kept the appliance %s for inspection\n", dir_.c_str());
        return;
    }
    try {
        detail::RemoveTree(dir_);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vxt: could not remove the appliance %s: %s\n", dir_.c_str(), e.what());
    }
}

std::filesystem::path Appliance::Upper() const { return upper_; }
std::filesystem::path Appliance::Dir() const { return dir_; }

// Fixed mount points plus every volume added by AddVolume.
bool Appliance::IsPrivate(const std::string& resolved) const
{
    for (auto p : kAlwaysPrivate)
        if (Below(resolved, p))
            return true;
    for (const auto& p : privatePaths_)
        if (Below(resolved, p))
            return true;
    return false;
}

// Whether the host's entry at `resolved` shows through the upper layer, as the overlay decides.
bool Appliance::LowerVisible(const std::string& resolved) const
{
    if (IsPrivate(resolved))
        return false;
    // Checks only the ancestors of the entry, never the entry itself: for "/etc/a/b" it checks
    // upper "/etc" and "/etc/a". An ancestor missing from the upper layer hides nothing.
    std::vector<std::string> parts;
    detail::SplitPath(resolved, parts);
    std::string prefix;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        prefix += "/" + parts[i];
        const std::string up = upper_.string() + prefix;
        struct stat st;
        if (lstat(up.c_str(), &st) != 0)
            continue;
        if (!S_ISDIR(st.st_mode) || IsOpaque(up))
            return false;   // a whiteout, a file, or a directory made anew hides all below
    }
    return true;
}

Appliance::Entry Appliance::Lookup(const std::string& resolved) const
{
    Entry e;
    auto fill = [&e](const std::string& host, const struct stat& st) {
        e.exists = true;
        e.host = host;
        e.isDir = S_ISDIR(st.st_mode);
        e.isLink = S_ISLNK(st.st_mode);
        if (e.isLink)
            e.linkTarget = ReadLink(host, static_cast<size_t>(st.st_size));
    };
    // The root maps to the upper directory itself, not to upper + "/".
    const std::string up = upper_.string() + (resolved == "/" ? "" : resolved);
    struct stat st;
    // The upper layer wins outright. An upper whiteout answers "absent" without consulting the
    // host.
    if (lstat(up.c_str(), &st) == 0) {
        if (!IsWhiteout(st))
            fill(up, st);
        return e;
    }
    if (LowerVisible(resolved) && lstat(resolved.c_str(), &st) == 0)
        fill(resolved, st);
    return e;
}

std::string Appliance::Resolve(std::string_view path, bool followLast) const
{
    if (path.empty() || path[0] != '/')
        throw std::runtime_error("appliance paths are absolute: \"" + std::string(path) + "\"");
    detail::WalkHooks hooks;
    // Every step of the walk goes through Lookup, so links are followed as the merged view has
    // them, not as the host has them.
    hooks.lookup = [this](const std::string& p) {
        Entry e = Lookup(p);
        return detail::WalkEntry{e.exists, e.isLink, e.linkTarget};
    };
    return detail::WalkPath(path, followLast, hooks);
}

// Creates every component of resolved in the upper layer. Only the last component gets lastMode,
// and only when setLastMode is set.
void Appliance::EnsureUpperDirs(const std::string& resolved, mode_t lastMode, bool setLastMode)
{
    std::vector<std::string> parts;
    detail::SplitPath(resolved, parts);
    std::string prefix;
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        prefix += "/" + parts[i];
        const std::string up = upper_.string() + prefix;
        struct stat st;
        if (lstat(up.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                if (last && setLastMode && chmod(up.c_str(), lastMode) != 0)
                    detail::ThrowErrno("chmod " + up, errno);
                continue;
            }
            // Any non-directory other than a whiteout blocks the path with ENOTDIR.
            if (!IsWhiteout(st))
                detail::ThrowErrno("make directory " + prefix + " (a file is there)", ENOTDIR);
            // A directory made where one was removed starts empty: opaque to the lower layer.
            if (unlink(up.c_str()) != 0)
                detail::ThrowErrno("unlink whiteout " + up, errno);
            // The new directory is made 0700, marked opaque, and only then given its final mode,
            // so it is never reachable with a wider mode before it is opaque.
            if (mkdir(up.c_str(), 0700) != 0)
                detail::ThrowErrno("mkdir " + up, errno);
            if (lsetxattr(up.c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0)
                detail::ThrowErrno("mark " + up + " opaque", errno);
            if (chmod(up.c_str(), last && setLastMode ? lastMode : 0755) != 0)
                detail::ThrowErrno("chmod " + up, errno);
            continue;
        }
        // Copy the host's attributes where the directory exists below, so the upper one does not
        // change what the appliance sees of it.
        mode_t mode = last && setLastMode ? lastMode : 0755;
        uid_t uid = 0;
        gid_t gid = 0;
        struct stat lower;
        // Only a host directory that the merged view would show lends its owner and mode.
        // Otherwise the directory is root-owned 0755, or lastMode.
        const bool fromLower = LowerVisible(prefix) && lstat(prefix.c_str(), &lower) == 0 && S_ISDIR(lower.st_mode);
        if (fromLower) {
            uid = lower.st_uid;
            gid = lower.st_gid;
            if (!(last && setLastMode))
                mode = lower.st_mode & 07777;
        }
        if (mkdir(up.c_str(), 0700) != 0)
            detail::ThrowErrno("mkdir " + up, errno);
        // A chown failure is fatal only when running as root. Otherwise the directory keeps the
        // caller's ownership.
        if (lchown(up.c_str(), uid, gid) != 0 && geteuid() == 0)
            detail::ThrowErrno("chown " + up, errno);
        if (chmod(up.c_str(), mode) != 0)
            detail::ThrowErrno("chmod " + up, errno);
    }
}

// Removes only the upper copy, so a host entry at the same path shows again unless Remove adds a
// whiteout.
void Appliance::RemoveUpperEntry(const std::string& resolved)
{
    detail::RemoveTree(upper_.string() + resolved);
}

std::filesystem::path Appliance::UpperPath(std::string_view path) const
{
    // Where the entry is or would be stored in the upper layer, whether or not it exists. The last
    // link is not followed.
    return upper_.string() + Resolve(path, false);
}

void Appliance::WriteFile(std::string_view path, std::string_view content, mode_t mode)
{
    // The last component is not followed, so writing over a link replaces the link itself.
    const std::string resolved = Resolve(path, false);
    if (resolved == "/")
        throw std::runtime_error("WriteFile: \"" + std::string(path) + "\" names the root");
    EnsureUpperDirs(ParentOf(resolved), 0, false);
    const std::string up = upper_.string() + resolved;
    struct stat st;
    if (lstat(up.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            detail::ThrowErrno("WriteFile " + std::string(path) + " (a directory is there)", EISDIR);
        // WriteAll uses O_EXCL, so an existing upper file or link is removed first.
        if (unlink(up.c_str()) != 0)
            detail::ThrowErrno("unlink " + up, errno);
    }
    WriteAll(up, content, mode);
}

void Appliance::MakeDir(std::string_view path, mode_t mode)
{
    // Unlike WriteFile, a link in the last place is followed and its target is made.
    EnsureUpperDirs(Resolve(path, true), mode, true);
}

void Appliance::Symlink(std::string_view target, std::string_view path)
{
    const std::string resolved = Resolve(path, false);
    EnsureUpperDirs(ParentOf(resolved), 0, false);
    // Clears any upper entry there, whiteouts included, because symlink fails on an existing name.
    RemoveUpperEntry(resolved);
    const std::string up = upper_.string() + resolved;
    if (symlink(std::string(target).c_str(), up.c_str()) != 0)
        detail::ThrowErrno("symlink " + up, errno);
}

void Appliance::Remove(std::string_view path)
{
    const std::string resolved = Resolve(path, false);
    if (resolved == "/")
        throw std::runtime_error("Remove: cannot remove the root");
    struct stat st;
    // Must be computed before the upper entry goes. A host entry that stays visible needs a
    // whiteout, and otherwise deleting the upper copy is enough.
    const bool lowerHas = LowerVisible(resolved) && lstat(resolved.c_str(), &st) == 0;
    RemoveUpperEntry(resolved);
    if (!lowerHas)
        return;
    EnsureUpperDirs(ParentOf(resolved), 0, false);
    const std::string up = upper_.string() + resolved;
    if (mknod(up.c_str(), S_IFCHR | 0, makedev(0, 0)) != 0)
        detail::ThrowErrno("make whiteout " + up, errno);
}

// Only the first non-comment line ('#' or ';') whose key matches is replaced; later duplicates
// stay. A missing key is appended as key="value". The file is read through the merged view, so the
// host's content is copied up with the change.
void Appliance::SetCapability(std::string_view key, std::string_view value)
{
    constexpr std::string_view file = "/etc.defaults/vexainfo.conf";
    const std::string line = std::string(key) + "=\"" + std::string(value) + "\"";
    std::string out;
    bool replaced = false;
    if (Exists(file)) {
        std::istringstream in(ReadFile(file));
        for (std::string l; std::getline(in, l);) {
            if (!replaced && !l.empty() && l[0] != '#' && l[0] != ';' && KeyOf(l) == key) {
                l = line;
                replaced = true;
            }
            out += l + "\n";
        }
    }
    if (!replaced)
        out += line + "\n";
    WriteFile(file, out);
}

// Rewrites the whole file with the pairs in the given order, one key="value" per line, without
// merging duplicates.
void Appliance::SetVersionFile(std::string_view path, const std::vector<std::pair<std::string, std::string>>& kv)
{
    std::string out;
    for (const auto& [k, v] : kv)
        out += k + "=\"" + v + "\"\n";
    WriteFile(path, out);
}

void Appliance::SetNetworkInstall(bool yes)
{
    // The appliance has /initrd exactly when yes is false.
    if (yes)
        Remove("/initrd");
    else
        MakeDir("/initrd");
}

void Appliance::AddVolume(std::string_view path, std::string_view size, bool readOnly)
{
    // The resolved path is marked private so no host content shows below it. The launcher gets the
    // path as written, as --tmpfs path:size, with ":ro" added when readOnly is set.
    const std::string resolved = Resolve(path, true);
    privatePaths_.push_back(resolved);
    std::string spec = std::string(path) + ":" + std::string(size) + (readOnly ? ":ro" : "");
    launcherArgs_.insert(launcherArgs_.end(), {"--tmpfs", spec});
}

void Appliance::EnablePackage(std::string_view name)
{
    WriteFile("/var/packages/" + std::string(name) + "/enabled", "");
}

void Appliance::AddBlockDevice(const std::filesystem::path& image, std::string_view name)
{
    // "/dev/sda" and "sda" both give the launcher "sda".
    if (name.starts_with("/dev/"))
        name.remove_prefix(5);
    // Host paths are made absolute against the test's working directory before they reach the
    // launcher.
    launcherArgs_.insert(launcherArgs_.end(),
                         {"--blockdev", std::filesystem::absolute(image).string() + ":" + std::string(name)});
}

void Appliance::Bind(const std::filesystem::path& hostPath, std::string_view path)
{
    launcherArgs_.insert(launcherArgs_.end(),
                         {"--bind", std::filesystem::absolute(hostPath).string() + ":" + std::string(path)});
}

void Appliance::InstallProgram(const std::filesystem::path& hostBinary, std::string_view path)
{
    // Copies the binary's bytes into the upper layer with mode 0755.
    WriteFile(path, detail::ReadWholeFile(hostBinary), 0755);
}

void Appliance::SetSyscall405(std::string_view result)
{
    // launcherArgs_ holds option/value pairs, which every insert adds two at a time, so only even
    // indices are options. An existing --syscall405 has its value replaced, so the option appears
    // once.
    for (size_t i = 0; i + 1 < launcherArgs_.size(); i += 2) {
        if (launcherArgs_[i] == "--syscall405") {
            launcherArgs_[i + 1] = result;
            return;
        }
    }
    launcherArgs_.insert(launcherArgs_.end(), {"--syscall405", std::string(result)});
}

void Appliance::SetEnv(std::string_view key, std::string_view value)
{
    // Each call appends one more --env. Repeated keys are all passed on.
    launcherArgs_.insert(launcherArgs_.end(), {"--env", std::string(key) + "=" + std::string(value)});
}

void Appliance::SetStdin(std::string_view content)
{
    const std::string path = (dir_ / "stdin.txt").string();
    // The file is rewritten on every call, and unlink comes first because WriteAll refuses an
    // existing file. The option is added only once, since the path never changes.
    unlink(path.c_str());
    WriteAll(path, content, 0644);
    for (size_t i = 0; i + 1 < launcherArgs_.size(); i += 2)
        if (launcherArgs_[i] == "--stdin")
            return;
    launcherArgs_.insert(launcherArgs_.end(), {"--stdin", path});
}

RunResult Appliance::RunUpdater(const std::vector<std::string>& args, std::string_view argv0, std::string_view cwd)
{
    std::vector<std::string> argv = {VXT_UPDATER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return Run(argv, argv0, cwd);
}

RunResult Appliance::Run(const std::vector<std::string>& argvWithProgram, std::string_view argv0,
                         std::string_view cwd)
{
    if (argvWithProgram.empty())
        throw std::runtime_error("Run: no program given");
    std::vector<std::string> cmd = {VXT_APPLIANCE_RUN, "--root", upper_.string(), "--syslog", syslog_.string(),
                                    "--chdir", std::string(cwd)};
    if (!argv0.empty())
        cmd.insert(cmd.end(), {"--argv0", std::string(argv0)});
    cmd.insert(cmd.end(), launcherArgs_.begin(), launcherArgs_.end());
    cmd.push_back("--");
    cmd.insert(cmd.end(), argvWithProgram.begin(), argvWithProgram.end());

    // Messages of this run are the syslog lines past the count taken before it, which assumes the
    // file is only appended to.
    const size_t before = RawSyslogLines().size();
    detail::ProcessResult p = detail::RunProcess(cmd);
    RunResult r{p.status, std::move(p.out), std::move(p.err), {}};
    const auto lines = RawSyslogLines();
    for (size_t i = before; i < lines.size(); ++i)
        r.syslog.push_back(ParseSyslogLine(lines[i]).message);
    // Exit status 125 or 77 together with the launcher's own prefix on stderr means the sandbox
    // failed, not the program. The failure is recorded without aborting, and the result is still
    // returned.
    if ((r.status == 125 || r.status == 77) && r.err.find("appliance-run: ") != std::string::npos)
        ADD_FAILURE() << "the appliance sandbox could not run " << argvWithProgram[0] << ":\n" << r.err;
    return r;
}

std::string Appliance::ReadFile(std::string_view path) const
{
    // Follows a link in the last place and reads from wherever the merged view stores the file,
    // upper layer or host.
    Entry e = Lookup(Resolve(path, true));
    if (!e.exists)
        throw std::runtime_error("ReadFile " + std::string(path) + ": the appliance has no such file");
    return detail::ReadWholeFile(e.host);
}

bool Appliance::Exists(std::string_view path) const
{
    return Lookup(Resolve(path, true)).exists;
}

std::vector<std::string> Appliance::RawSyslogLines() const
{
    std::vector<std::string> lines;
    // One element per line, without the newline.
    std::istringstream in(detail::ReadWholeFile(syslog_));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> Appliance::SyslogLines() const
{
    std::vector<std::string> messages;
    for (const auto& line : RawSyslogLines())
        messages.push_back(ParseSyslogLine(line).message);
    return messages;
}

void InstallRelease(Appliance& a)
{
    a.SetVersionFile("/etc.defaults/VERSION", {{"majorversion", "6"},
                                               {"minorversion", "2"},
                                               {"buildphase", "0"},
                                               {"buildnumber", "25556"},
                                               {"productversion", "6.2"}});
    // Goes through SetCapability, so other lines of the file stay as they were.
    a.SetCapability("unique", "vexa_alpine_vx1618+");
}

void SetPatchVersion(Appliance& a, std::string_view patchDir, std::string_view unique,
                     const std::vector<std::pair<std::string, std::string>>& extra)
{
    std::vector<std::pair<std::string, std::string>> keys = {{"unique", std::string(unique)},
                                                             {"majorversion", "6"},
                                                             {"minorversion", "2"},
                                                             {"buildphase", "0"},
                                                             {"buildnumber", "25600"}};
    // Extra pairs come after the defaults. A key repeated there is written twice, because
    // SetVersionFile does not merge duplicates.
    keys.insert(keys.end(), extra.begin(), extra.end());
    a.SetVersionFile(std::string(patchDir) + "/VERSION", keys);
}

}  // namespace vxt
