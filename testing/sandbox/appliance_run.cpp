// appliance-run: runs one program inside a throwaway appliance root.
//
// The launcher enters new mount, IPC and PID namespaces, builds the root there (an overlay of the
// host's "/" with the test's upper directory, private /dev, /tmp, /run, volumes, loop-backed block
// devices and binds), and starts the program under a small init process that is PID 1 of the new
// namespace: when the program ends, everything it left running ends with it, every mount of the
// run disappears with the namespace and the loop devices detach themselves. The launcher itself
// stays outside the chroot to capture syslog lines and copy /tmp, /run and the volumes back into
// the upper directory after the run.
#include <fcntl.h>
#include <linux/loop.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "../common/processor_claim.h"
#include "launcher.h"

namespace vxt::launcher {

namespace {

std::string g_keptDir;   // with --temp-root: the directory to name when the run fails

constexpr std::string_view kUsage =
    "usage: appliance-run (--root UPPER | --temp-root) [options] -- PROGRAM [ARGS...]\n"
    "  --syslog FILE           where captured syslog lines go (default UPPER/../syslog.txt)\n"
    "  --argv0 NAME            argv[0] given to PROGRAM\n"
    "  --chdir DIR             working directory inside the sandbox (default /)\n"
    "  --bind SRC:DST          bind-mount host path SRC over DST inside the sandbox\n"
    "  --blockdev IMAGE:NAME   attach IMAGE to a loop device, seen as block device /dev/NAME\n"
    "  --tmpfs PATH:SIZE[:ro]  size-limited tmpfs at PATH, optionally read-only\n"
    "  --syscall405 RESULT     system call 405 answers: ok | errno:N | ARG=ok|errno:N[,...]\n"
    "  --env K=V               extra environment variable\n"
    "  --stdin FILE            standard input (default /dev/null)\n"
    "  --temp-root             use a fresh directory under $TMPDIR, removed after status 0\n";

struct Volume {
    std::string path;
    std::string size;
    bool readOnly = false;
    std::string resolved;   // path inside the root, symlinks resolved
};

struct Options {
    std::string upper;
    bool tempRoot = false;
    std::string syslogFile;
    std::string argv0;
    bool hasArgv0 = false;
    std::string chdir = "/";
    std::vector<std::pair<std::string, std::string>> binds;
    std::vector<std::pair<std::string, std::string>> blockdevs;
    std::vector<Volume> volumes;
    std::vector<Syscall405Rule> syscall405;
    bool hasSyscall405 = false;
    std::vector<std::string> env;
    std::string stdinFile = "/dev/null";
    std::vector<std::string> program;
};

[[noreturn]] void Usage(const std::string& why)
{
    std::fprintf(stderr, "appliance-run: %s\n%.*s", why.c_str(), static_cast<int>(kUsage.size()), kUsage.data());
    std::fflush(stderr);
    _exit(kLauncherFailure);
}

// Splits "A:B" at the last colon; both sides must be non-empty.
bool SplitLast(std::string_view s, std::string& a, std::string& b)
{
    size_t colon = s.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size())
        return false;
    a = s.substr(0, colon);
    b = s.substr(colon + 1);
    return true;
}

bool ValidSize(std::string_view s)
{
    size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9')
        ++digits;
    if (digits == 0)
        return false;
    std::string_view suffix = s.substr(digits);
    return suffix.empty() || suffix == "k" || suffix == "K" || suffix == "m" || suffix == "M" || suffix == "g" ||
           suffix == "G" || suffix == "%";
}

Options Parse(int argc, char** argv)
{
    Options o;
    int i = 1;
    auto value = [&](const char* name) -> std::string {
        if (i + 1 >= argc)
            Usage(std::string("option ") + name + " needs a value");
        return argv[++i];
    };
    for (; i < argc; ++i) {
        std::string_view a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--root") {
            o.upper = value("--root");
        } else if (a == "--temp-root") {
            o.tempRoot = true;
        } else if (a == "--syslog") {
            o.syslogFile = value("--syslog");
        } else if (a == "--argv0") {
            o.argv0 = value("--argv0");
            o.hasArgv0 = true;
        } else if (a == "--chdir") {
            o.chdir = value("--chdir");
        } else if (a == "--bind" || a == "--blockdev") {
            std::string v = value(argv[i]), x, y;
            if (!SplitLast(v, x, y))
                Usage(std::string(a) + " wants SOURCE:TARGET, got \"" + v + "\"");
            if (a == "--bind") {
                if (y[0] != '/')
                    Usage("--bind target must be an absolute path: \"" + y + "\"");
                o.binds.emplace_back(x, y);
            } else {
                if (y.find("..") != std::string::npos || y[0] == '/')
                    Usage("--blockdev name must be relative to /dev: \"" + y + "\"");
                o.blockdevs.emplace_back(x, y);
            }
        } else if (a == "--tmpfs") {
            std::string v = value("--tmpfs");
            Volume vol;
            std::string rest = v;
            if (rest.size() > 3 && rest.ends_with(":ro")) {
                vol.readOnly = true;
                rest.resize(rest.size() - 3);
            }
            if (!SplitLast(rest, vol.path, vol.size) || vol.path[0] != '/' || !ValidSize(vol.size))
                Usage("--tmpfs wants /PATH:SIZE[:ro] (SIZE like 64M), got \"" + v + "\"");
            o.volumes.push_back(vol);
        } else if (a == "--syscall405") {
            std::string v = value("--syscall405");
            if (!ParseSyscall405(v, o.syscall405))
                Usage("--syscall405 wants ok, errno:N or ARG=ok|errno:N[,...], got \"" + v + "\"");
            o.hasSyscall405 = true;
        } else if (a == "--env") {
            std::string v = value("--env");
            if (v.find('=') == std::string::npos || v[0] == '=')
                Usage("--env wants K=V, got \"" + v + "\"");
            o.env.push_back(v);
        } else if (a == "--stdin") {
            o.stdinFile = value("--stdin");
        } else if (a == "--help" || a == "-h") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            std::exit(0);
        } else {
            Usage("unknown option \"" + std::string(a) + "\"");
        }
    }
    for (; i < argc; ++i)
        o.program.emplace_back(argv[i]);
    if (o.program.empty())
        Usage("no program given after --");
    if (o.upper.empty() == !o.tempRoot)
        Usage("give exactly one of --root UPPER and --temp-root");
    if (o.chdir.empty() || o.chdir[0] != '/')
        Usage("--chdir wants an absolute path");
    return o;
}

std::string Parent(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

void Mount(const char* source, const std::string& target, const char* type, unsigned long flags, const char* data,
           const std::string& step)
{
    if (mount(source, target.c_str(), type, flags, data) != 0)
        Die(step, errno);
}

void MakeNode(const std::string& path, mode_t mode, dev_t dev)
{
    if (mknod(path.c_str(), mode, dev) != 0 && errno != EEXIST)
        Die("mknod " + path, errno);
    if (chmod(path.c_str(), mode & 07777) != 0)
        Die("chmod " + path, errno);
}

// The private /dev: only what an appliance program may use here.
void BuildDev(const std::string& root)
{
    const std::string dev = root + "/dev";
    Mount("tmpfs", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=4M", "mount tmpfs on /dev");
    struct Node {
        const char* name;
        mode_t mode;
    };
    for (Node n : {Node{"null", 0666}, Node{"zero", 0666}, Node{"full", 0666}, Node{"random", 0666},
                   Node{"urandom", 0666}, Node{"tty", 0666}, Node{"fuse", 0666}, Node{"loop-control", 0660}}) {
        struct stat st;
        const std::string host = std::string("/dev/") + n.name;
        if (stat(host.c_str(), &st) != 0) {
            if (errno == ENOENT)
                continue;   // this host lacks it; so will the sandbox
            Die("stat " + host, errno);
        }
        MakeNode(dev + "/" + n.name, (st.st_mode & S_IFMT) | n.mode, st.st_rdev);
    }
    MakeDirs(dev + "/pts", 0755);
    Mount("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620",
          "mount devpts on /dev/pts");
    if (symlink("pts/ptmx", (dev + "/ptmx").c_str()) != 0)
        Die("symlink /dev/ptmx", errno);
    MakeDirs(dev + "/shm", 01777);
    Mount("tmpfs", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777", "mount tmpfs on /dev/shm");
    for (auto [name, target] : {std::pair{"fd", "/proc/self/fd"}, std::pair{"stdin", "/proc/self/fd/0"},
                                std::pair{"stdout", "/proc/self/fd/1"}, std::pair{"stderr", "/proc/self/fd/2"}}) {
        if (symlink(target, (dev + "/" + name).c_str()) != 0)
            Die(std::string("symlink /dev/") + name, errno);
    }
}

// Every loop device the host has now, so programs that attach their own find the node.
void AddLoopNodes(const std::string& root)
{
    for (int n = 0;; ++n) {
        const std::string host = "/dev/loop" + std::to_string(n);
        struct stat st;
        if (stat(host.c_str(), &st) != 0) {
            if (errno == ENOENT && n >= 8)
                break;
            if (errno == ENOENT)
                continue;
            Die("stat " + host, errno);
        }
        if (S_ISBLK(st.st_mode))
            MakeNode(root + "/dev/loop" + std::to_string(n), S_IFBLK | 0660, st.st_rdev);
    }
}

// Attaches `image` to a free loop device that detaches itself when its last user closes it; the
// returned descriptor keeps it attached for the run.
int AttachLoop(const std::string& image)
{
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (ctl < 0)
        Die("open /dev/loop-control", errno);
    int img = open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (img < 0)
        Die("open block device image " + image, errno);
    int loopFd = -1;
    for (int attempt = 0; loopFd < 0; ++attempt) {
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0)
            Die("LOOP_CTL_GET_FREE for " + image, errno);
        const std::string path = "/dev/loop" + std::to_string(n);
        int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0)
            Die("open " + path, errno);
        loop_config cfg{};
        cfg.fd = static_cast<unsigned>(img);
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        std::snprintf(reinterpret_cast<char*>(cfg.info.lo_file_name), LO_NAME_SIZE, "%s", image.c_str());
        if (ioctl(fd, LOOP_CONFIGURE, &cfg) == 0) {
            loopFd = fd;
            break;
        }
        int err = errno;
        close(fd);
        // Another process took the same free device between the two calls: ask again.
        if (err != EBUSY || attempt >= 32)
            Die("LOOP_CONFIGURE " + path + " with " + image, err);
    }
    close(img);
    close(ctl);
    return loopFd;
}

// Creates the mount point for a bind of `source` at `target` (a host path in the merged root).
void MakeMountPoint(const std::string& source, const std::string& target)
{
    struct stat src, dst;
    if (stat(source.c_str(), &src) != 0)
        Die("stat bind source " + source, errno);
    if (lstat(target.c_str(), &dst) == 0)
        return;
    if (S_ISDIR(src.st_mode)) {
        if (mkdir(target.c_str(), 0755) != 0)
            Die("mkdir bind target " + target, errno);
    } else {
        int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            Die("create bind target " + target, errno);
        close(fd);
    }
}

int OpenSyslogSocket(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        Die("socket for /dev/log", errno);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        Die("bind /dev/log: path too long " + path, ENAMETOOLONG);
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        Die("bind /dev/log", errno);
    if (chmod(path.c_str(), 0666) != 0)
        Die("chmod /dev/log", errno);
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

// The request a test inside the sandbox sends to learn that every line it logged before is in
// the file; answered with one datagram to the sender.
constexpr std::string_view kSyncRequest = "\x01vxt-syslog-sync";

// Handles one datagram; returns false when the socket has nothing more right now.
bool PumpSyslog(int sock, const std::vector<int>& outs, bool wait)
{
    static char buf[65536 + 1];
    sockaddr_un from{};
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(sock, buf, sizeof buf - 1, wait ? 0 : MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                         &fromLen);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return false;
        Die("receive from /dev/log", errno);
    }
    std::string_view msg(buf, static_cast<size_t>(n));
    if (msg == kSyncRequest) {
        if (fromLen > sizeof(sa_family_t))
            sendto(sock, "ok", 2, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), fromLen);
        return true;
    }
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\0'))
        msg.remove_suffix(1);
    std::string line(msg);
    for (char& c : line)
        if (c == '\n')
            c = ' ';   // one line per message
    line += '\n';
    for (int out : outs) {
        for (size_t off = 0; off < line.size();) {
            ssize_t w = write(out, line.data() + off, line.size() - off);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                Die("write syslog file", errno);
            off += static_cast<size_t>(w);
        }
    }
    return true;
}

[[noreturn]] void ExecProgram(const Options& o, int stdinFd)
{
    if (dup2(stdinFd, 0) < 0)
        Die("dup2 standard input", errno);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (const auto& kv : o.env) {
        size_t eq = kv.find('=');
        setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(o.hasArgv0 ? o.argv0.c_str() : o.program[0].c_str()));
    for (size_t i = 1; i < o.program.size(); ++i)
        argv.push_back(const_cast<char*>(o.program[i].c_str()));
    argv.push_back(nullptr);
#if defined(VXT_SYSCALL405_PRELOAD)
    // Also without the option: the emulator would run the ARM kernel's call 405 instead.
    PreloadSyscall405Answer(o.syscall405, VXT_SYSCALL405_PRELOAD);
#else
    if (o.hasSyscall405)
        InstallSyscall405Filter(o.syscall405);
#endif
    execvp(o.program[0].c_str(), argv.data());
    int err = errno;
    std::fprintf(stderr, "appliance-run: exec %s: %s (errno %d)\n", o.program[0].c_str(), std::strerror(err), err);
    std::fflush(stderr);
    _exit(err == ENOENT ? 127 : 126);
}

// PID 1 of the sandbox: mounts /proc for its namespace, enters the root, starts the program and
// reports the program's wait status through `statusFd`.
[[noreturn]] void RunInit(const Options& o, const std::string& root, int stdinFd, int statusFd)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        Die("prctl PR_SET_PDEATHSIG", errno);
    Mount("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr, "mount /proc");
    if (chroot(root.c_str()) != 0)
        Die("chroot " + root, errno);
    if (chdir("/") != 0)
        Die("chdir /", errno);
    if (chdir(o.chdir.c_str()) != 0)
        Die("chdir " + o.chdir + " inside the sandbox", errno);
    pid_t child = fork();
    if (child < 0)
        Die("fork program", errno);
    if (child == 0)
        ExecProgram(o, stdinFd);
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0 && errno == EINTR)
            continue;
        if (pid < 0)
            Die("wait for program", errno);
        if (pid != child)
            continue;   // an orphan the program left behind
        if (write(statusFd, &status, sizeof status) != sizeof status)
            Die("report program status", errno);
        // Leaving ends every process still running in the namespace.
        _exit(0);
    }
}

// Where the run's root is built: beside the upper directory, which a temporary root puts under
// $TMPDIR.
struct Layout {
    std::string tempDir;   // with --temp-root
    std::string upper;     // the upper directory, resolved
    std::string workDir;   // the overlay's work directory
    std::string root;      // the merged root
};

Layout PrepareLayout(Options& o)
{
    Layout l;
    if (o.tempRoot) {
        const char* base = std::getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/appliance-run-XXXXXX";
        if (!mkdtemp(tmpl.data()))
            Die("mkdtemp " + tmpl, errno);
        l.tempDir = tmpl;
        g_keptDir = l.tempDir;
        o.upper = l.tempDir + "/root";
    }
    MakeDirs(o.upper, 0755);
    char real[PATH_MAX];
    if (!realpath(o.upper.c_str(), real))
        Die("realpath " + o.upper, errno);
    l.upper = real;
    if (l.upper == "/")
        Die("the upper directory cannot be /", EINVAL);
    if (l.upper.find_first_of(",:\\") != std::string::npos)
        Die("upper directory path holds , : or \\ (overlay options cannot take it): " + l.upper, EINVAL);
    const std::string side = l.upper + ".work";
    l.workDir = side + "/ovl";
    l.root = side + "/mnt";
    MakeDirs(l.workDir, 0755);
    MakeDirs(l.root, 0755);
    if (o.syslogFile.empty())
        o.syslogFile = Parent(l.upper) + "/syslog.txt";
    return l;
}

// The syslog capture: the socket at the root's /dev/log, and the files its lines go to.
struct Syslog {
    int sock = -1;
    int out = -1;    // the test's syslog file
    int copy = -1;   // the copy tests inside read
};

// In a mount namespace of its own: the overlay root with its /dev (and /dev/log) and /sys.
void MountRoot(const Layout& l, Syslog& log)
{
    // From here on every mount is private to the new namespace.
    if (unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0)
        Die("unshare mount and IPC namespaces", errno);
    Mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr, "make / private");

    const std::string ovlOptions = "lowerdir=/,upperdir=" + l.upper + ",workdir=" + l.workDir;
    Mount("overlay", l.root, "overlay", 0, ovlOptions.c_str(), "mount overlay (" + ovlOptions + ")");

    BuildDev(l.root);
    log.sock = OpenSyslogSocket(l.root + "/dev/log");
    // Tests running inside read the capture from a second copy in /dev (a file, not a mount, so the
    // appliance's mount table shows nothing of the test machinery).
    const std::string syslogView = l.root + "/dev/.vxt-syslog";
    log.copy = open(syslogView.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0444);
    if (log.copy < 0)
        Die("create " + syslogView, errno);
    Mount("sysfs", l.root + "/sys", "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr, "mount /sys");
}

// /tmp, /run and the volumes: private file systems seeded from the upper directory. Returns what is
// copied back after the run.
std::vector<Volume> MountVolumes(Options& o, const Layout& l)
{
    struct Private {
        const char* path;
        const char* options;
    };
    std::vector<Volume> copyBack;
    for (Private p : {Private{"/tmp", "mode=1777"}, Private{"/run", "mode=0755"}}) {
        MakeDirs(l.root + p.path, 0755);
        Mount("tmpfs", l.root + p.path, "tmpfs", MS_NOSUID | MS_NODEV, p.options,
              std::string("mount tmpfs on ") + p.path);
        struct stat st;
        if (stat((l.upper + p.path).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            CopyTree(l.upper + p.path, l.root + p.path, false);
        Volume v;
        v.path = v.resolved = p.path;
        copyBack.push_back(v);
    }

    for (auto& vol : o.volumes) {
        vol.resolved = ResolveInRoot(l.root, vol.path, true, true);
        const std::string target = l.root + vol.resolved;
        MakeDirs(target, 0755);
        const std::string options = "size=" + vol.size + ",mode=0755";
        Mount("tmpfs", target, "tmpfs", MS_NOSUID | MS_NODEV, options.c_str(), "mount tmpfs volume on " + vol.path);
        struct stat st;
        if (stat((l.upper + vol.resolved).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            CopyTree(l.upper + vol.resolved, target, false);
        if (vol.readOnly)
            Mount(nullptr, target, nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr,
                  "remount volume " + vol.path + " read-only");
        copyBack.push_back(vol);
    }
    return copyBack;
}

// The block devices (loop devices of the images) and the binds. Returns the loop devices' descriptors.
std::vector<int> AttachDevicesAndBinds(const Options& o, const std::string& root)
{
    std::vector<int> loopFds;
    for (const auto& [image, name] : o.blockdevs) {
        int fd = AttachLoop(image);
        loopFds.push_back(fd);
        struct stat st;
        if (fstat(fd, &st) != 0)
            Die("fstat loop device of " + image, errno);
        const std::string node = ResolveInRoot(root, "/dev/" + name, false, true);
        MakeNode(root + node, S_IFBLK | 0660, st.st_rdev);
    }
    AddLoopNodes(root);

    for (const auto& [source, target] : o.binds) {
        const std::string resolved = ResolveInRoot(root, target, true, true);
        MakeMountPoint(source, root + resolved);
        Mount(source.c_str(), root + resolved, nullptr, MS_BIND | MS_REC, nullptr,
              "bind " + source + " on " + target);
    }
    return loopFds;
}

// The build tree bound at its own path, and the directories made to hold it.
struct HostTree {
    std::string path;   // empty when not bound
    std::vector<std::string> made;
};

// The build tree is bound at its own path: test programs name the updater and the stand-ins by
// it, and the private /tmp, a volume or the overlay (which shows no host submounts) could hide it.
// Read-only: the path may lie below the private /tmp (a build under the host's /tmp), where a
// test that clears /tmp would otherwise delete the host's build; nothing a run does writes there.
HostTree BindHostTree(const std::string& root)
{
    HostTree tree;
    if (char treeReal[PATH_MAX]; realpath(VXT_HOST_TREE, treeReal) && std::string_view(treeReal) != "/") {
        tree.path = treeReal;
        std::string cur;
        for (size_t pos = 1; pos <= tree.path.size(); ++pos) {
            if (pos != tree.path.size() && tree.path[pos] != '/')
                continue;
            cur = tree.path.substr(0, pos);
            struct stat st;
            if (lstat((root + cur).c_str(), &st) != 0)
                tree.made.push_back(cur);
        }
        MakeDirs(root + tree.path, 0755);
        Mount(tree.path.c_str(), root + tree.path, nullptr, MS_BIND | MS_REC, nullptr,
              "bind the build tree " + tree.path);
        // A bind takes its own flags only on a remount, which must keep those the host's mount has.
        struct statvfs fs;
        if (statvfs((root + tree.path).c_str(), &fs) != 0)
            Die("statvfs the build tree " + tree.path, errno);
        unsigned long flags = MS_REMOUNT | MS_BIND | MS_RDONLY;
        for (auto [st, ms] : {std::pair{ST_NOSUID, MS_NOSUID}, std::pair{ST_NODEV, MS_NODEV},
                              std::pair{ST_NOEXEC, MS_NOEXEC}, std::pair{ST_NOATIME, MS_NOATIME},
                              std::pair{ST_NODIRATIME, MS_NODIRATIME}, std::pair{ST_RELATIME, MS_RELATIME}}) {
            if (fs.f_flag & st)
                flags |= ms;
        }
        Mount(nullptr, root + tree.path, nullptr, flags, nullptr, "make the build tree " + tree.path + " read-only");
    }
    return tree;
}

// The sandbox's init, with a pidfd to see it end.
struct Init {
    pid_t pid = -1;
    int fd = -1;
};

// Starts the init process in a PID namespace of its own; the launcher stays in the host's, so its
// own later children (a sanitizer's helpers, say) are unaffected. In the child, closes what only
// the launcher holds and never returns.
Init StartInit(const Options& o, const std::string& root, int stdinFd, const int statusPipe[2], const Syslog& log,
               const std::vector<int>& loopFds)
{
    std::fflush(nullptr);
    struct {
        uint64_t flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls;
    } cloneArgs{};
    Init init;
    cloneArgs.flags = CLONE_NEWPID | CLONE_PIDFD;
    cloneArgs.pidfd = reinterpret_cast<uintptr_t>(&init.fd);
    cloneArgs.exit_signal = SIGCHLD;
    init.pid = static_cast<pid_t>(syscall(SYS_clone3, &cloneArgs, sizeof cloneArgs));
    if (init.pid < 0 && errno == ENOSYS) {
        // A user-mode emulator (qemu-user, running the ARM build) has no clone3 and refuses
        // namespace flags in clone: the PID namespace is taken for the next child instead, and the
        // launcher makes no other child after this one.
        if (unshare(CLONE_NEWPID) != 0)
            Die("unshare PID namespace", errno);
        init.pid = fork();
        if (init.pid > 0 && (init.fd = static_cast<int>(syscall(SYS_pidfd_open, init.pid, 0))) < 0)
            Die("pidfd_open sandbox init", errno);
    }
    if (init.pid < 0)
        Die("clone sandbox init", errno);
    if (init.pid == 0) {
        g_keptDir.clear();   // the launcher names it once the run is over
        close(statusPipe[0]);
        close(log.sock);
        close(log.out);
        close(log.copy);
        close(init.fd);
        for (int fd : loopFds)
            close(fd);
        RunInit(o, root, stdinFd, statusPipe[1]);
    }
    return init;
}

// Captures syslog lines until init has ended, then those still queued. Returns init's wait status.
int CaptureUntilInitEnds(const Syslog& log, const Init& init)
{
    for (bool running = true; running;) {
        pollfd fds[2] = {{log.sock, POLLIN, 0}, {init.fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            Die("poll", errno);
        }
        if (fds[0].revents & POLLIN)
            PumpSyslog(log.sock, {log.out, log.copy}, false);
        if (fds[1].revents & POLLIN)
            running = false;
    }
    int initStatus = 0;
    while (waitpid(init.pid, &initStatus, 0) < 0) {
        if (errno != EINTR)
            Die("wait for sandbox init", errno);
    }
    // Every process of the sandbox has ended: what is queued is all there is.
    while (PumpSyslog(log.sock, {log.out, log.copy}, false)) {
    }
    return initStatus;
}

// The program's result: its exit status, or 128 + the signal that ended it, as init reported it.
int ProgramResult(int statusFd, int initStatus)
{
    int status = 0;
    ssize_t got = read(statusFd, &status, sizeof status);
    if (got == sizeof status)
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (WIFEXITED(initStatus)) {
        const int result = WEXITSTATUS(initStatus);   // init failed and said why
        if (result == 0)
            DieMsg("sandbox init ended without reporting the program's status");
        return result;
    }
    DieMsg("sandbox init killed by signal " + std::to_string(WTERMSIG(initStatus)));
}

// What the run left goes back into the upper directory; the root is unmounted, and a temporary
// root is removed when the program succeeded.
void TearDown(const Layout& l, const HostTree& tree, const std::vector<Volume>& copyBack,
              const std::vector<int>& loopFds, int result)
{
    // The build tree and the directories made to hold it are no part of what the run left.
    if (!tree.path.empty()) {
        // The program may have unmounted it already (a recursive unmount of /tmp, say).
        umount2((l.root + tree.path).c_str(), MNT_DETACH);
        for (auto it = tree.made.rbegin(); it != tree.made.rend(); ++it)
            rmdir((l.root + *it).c_str());
    }
    for (const auto& vol : copyBack) {
        RemoveContents(l.upper + vol.resolved);
        CopyTree(l.root + vol.resolved, l.upper + vol.resolved, true);
    }
    if (umount2(l.root.c_str(), MNT_DETACH) != 0)
        Die("unmount the sandbox root", errno);
    for (int fd : loopFds)
        close(fd);

    if (!l.tempDir.empty()) {
        if (result == 0) {
            RemoveContents(l.tempDir);
            if (rmdir(l.tempDir.c_str()) != 0)
                Die("remove " + l.tempDir, errno);
        } else {
            std::fprintf(stderr, "appliance-run: kept %s for inspection\n", l.tempDir.c_str());
        }
    }
}

int Main(int argc, char** argv)
{
    Options o = Parse(argc, argv);
    if (geteuid() != 0) {
        std::fprintf(stderr,
                     "appliance-run: needs root (running as uid %u; the sandbox uses mount namespaces, "
                     "overlayfs and loop devices)\n",
                     static_cast<unsigned>(geteuid()));
        return 77;
    }

    // Before any child: every process of the run inherits the processor.
    const int processorClaim = vxt::KeepToOneProcessor();
    const Layout l = PrepareLayout(o);
    int stdinFd = open(o.stdinFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (stdinFd < 0)
        Die("open standard input " + o.stdinFile, errno);
    Syslog log;
    log.out = open(o.syslogFile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log.out < 0)
        Die("open syslog file " + o.syslogFile, errno);

    MountRoot(l, log);
    const std::vector<Volume> copyBack = MountVolumes(o, l);
    const std::vector<int> loopFds = AttachDevicesAndBinds(o, l.root);
    const HostTree tree = BindHostTree(l.root);

    int statusPipe[2];
    if (pipe2(statusPipe, O_CLOEXEC) != 0)
        Die("pipe", errno);
    const Init init = StartInit(o, l.root, stdinFd, statusPipe, log, loopFds);
    close(statusPipe[1]);
    close(stdinFd);

    const int initStatus = CaptureUntilInitEnds(log, init);
    const int result = ProgramResult(statusPipe[0], initStatus);
    TearDown(l, tree, copyBack, loopFds, result);
    if (processorClaim >= 0)
        close(processorClaim);
    return result;
}

}  // namespace

[[noreturn]] void Die(const std::string& step, int err)
{
    std::fprintf(stderr, "appliance-run: %s: %s (errno %d)\n", step.c_str(), std::strerror(err), err);
    if (!g_keptDir.empty())
        std::fprintf(stderr, "appliance-run: kept %s for inspection\n", g_keptDir.c_str());
    std::fflush(stderr);
    _exit(kLauncherFailure);
}

[[noreturn]] void DieMsg(const std::string& message)
{
    std::fprintf(stderr, "appliance-run: %s\n", message.c_str());
    if (!g_keptDir.empty())
        std::fprintf(stderr, "appliance-run: kept %s for inspection\n", g_keptDir.c_str());
    std::fflush(stderr);
    _exit(kLauncherFailure);
}

}  // namespace vxt::launcher

int main(int argc, char** argv)
{
    return vxt::launcher::Main(argc, argv);
}
