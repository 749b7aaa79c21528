/*
 * Builds checksum listings for tests. Each CksumLine combines three things: the file's lstat type,
 * a CRC and size computed in this process by CksumOf, and a sample offset, sum and size from
 * VLIBCCksumSampleGet. CksumListWrite writes the lines to checksum.vexa in a directory, optionally
 * followed by the totals line from CksumTrailer. CksumStandinRun gets the same CRC and size pair
 * from the program at VXT_CKSUM_STANDIN, for comparison. CksumStandinInstall binds that program
 * over /usr/bin/cksum in a mount namespace of the caller's own.
 */
#include "vxtesting/cksum_list.h"

#include "vlibc/cksum.h"

#include "../common/cksum_crc.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace vxt {

namespace {

// Reads errno at the moment of the call, so it must run before any later call such as close can
// change it.
std::string Errno(const std::string &what)
{
    return what + ": " + strerror(errno);
}

// Runs argv and returns its standard output; throws unless it exits with 0. Spawned, not forked:
// the test process may be large, and thousands of runs would copy its page tables each time.
std::string RunCapture(const std::vector<std::string> &args)
{
    // Both pipe ends close on exec, so the child keeps neither; the dup2 action below gives it the
    // write end as descriptor 1, and dup2 does not carry the close-on-exec flag over.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(Errno("pipe2"));
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    int rc = posix_spawn_file_actions_init(&actions);
    pid_t pid = -1;
    if (rc == 0) {
        rc = posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        if (rc == 0)
            rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
    }
    if (rc != 0) {
        close(fds[0]);
        close(fds[1]);
        // The posix_spawn functions return the error number instead of setting errno, so it is
        // stored here before Errno reads it.
        errno = rc;
        throw std::runtime_error(Errno("posix_spawn " + args[0]));
    }
    // The parent closes its write end before reading; otherwise read would never see end of file
    // after the child exits.
    close(fds[1]);
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // End of file, or any error other than EINTR, ends the loop; whatever was read so far is
        // kept.
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed with status " + std::to_string(status));
    return out;
}

} // namespace

std::string CksumLine::Text() const
{
    // Fields in the order crc, size, path, position, sum, separated by single spaces and ended by
    // a newline; a path holding a space is written as it is.
    return crc + " " + size + " " + path + " " + std::to_string(position) + " " + std::to_string(sum) + "\n";
}

std::pair<std::string, std::string> CksumOf(const std::filesystem::path &file)
{
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error(Errno("open " + file.string()));
    uint32_t crc = 0;
    uint64_t size = 0;
    const bool read = detail::CksumCrcOfFd(fd, &crc, &size);
    // The message is built now, while errno still belongs to the failed read; the close on the
    // next line may change it.
    const std::string what = read ? std::string() : Errno("read " + file.string());
    close(fd);
    if (!read)
        throw std::runtime_error(what);
    return {std::to_string(crc), std::to_string(size)};
}

std::pair<std::string, std::string> CksumStandinRun(const std::filesystem::path &file)
{
    // Only the first two whitespace-separated tokens of the output are used, as CRC and size;
    // anything after them is ignored.
    std::istringstream out(RunCapture({VXT_CKSUM_STANDIN, "-o", "3", file.string()}));
    std::string crc, size;
    if (!(out >> crc >> size))
        throw std::runtime_error("no checksum line for " + file.string());
    return {crc, size};
}

CksumLine CksumLineMake(const std::filesystem::path &dir, const std::string &path)
{
    const std::filesystem::path file = dir / path;
    struct stat st;
    // lstat, so a symbolic link is described by itself and not by its target.
    if (lstat(file.c_str(), &st) != 0)
        throw std::runtime_error(Errno("lstat " + file.string()));

    CksumLine line;
    line.path = path;
    // Devices and FIFOs are never read, since reading them could block or never end; both their
    // CRC and size are 0.
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode)) {
        line.crc = "0";
        line.size = "0";
    } else if (S_ISLNK(st.st_mode)) {
        line.crc = "0";
        // For a symbolic link st_size is the length of the target path, e.g. 11 for a link to
        // /etc/passwd.
        line.size = std::to_string(st.st_size);
    } else {
        std::tie(line.crc, line.size) = CksumOf(file);
    }

    int offset = -1, sum = 0, size = 0;
    int rc = VLIBCCksumSampleGet(file.c_str(), &offset, &sum, &size);
    if (rc != 0)
        throw std::runtime_error("sample of " + file.string() + " failed: " + std::to_string(rc));
    // Position is offset plus size: offset 100 and size 16 give 116. The widening to long long
    // keeps the sum from overflowing int.
    line.position = static_cast<long long>(offset) + size;
    line.sum = sum;
    return line;
}

std::string CksumTrailer(const std::vector<CksumLine> &lines)
{
    // Totals are kept in uint32_t, so they wrap modulo 2^32, and are then printed as signed 32-bit
    // values: sizes adding up to 3000000000 print as -1294967296.
    uint32_t sizes = 0, positions = 0, sums = 0;
    for (const CksumLine &line : lines) {
        // std::stoll throws if a line's size is not a number.
        sizes += static_cast<uint32_t>(std::stoll(line.size));
        positions += static_cast<uint32_t>(line.position);
        sums += static_cast<uint32_t>(line.sum);
    }
    return "#Vexacksum " + std::to_string(static_cast<int32_t>(sizes)) + " " +
           std::to_string(static_cast<int32_t>(positions)) + " " + std::to_string(static_cast<int32_t>(sums)) + "\n";
}

void CksumListWrite(const std::filesystem::path &dir, const std::vector<CksumLine> &lines, bool withTrailer)
{
    // trunc replaces any earlier list. A failed open leaves the stream failed, and the flush check
    // below then reports it along with any write error.
    std::ofstream out(dir / "checksum.vexa", std::ios::binary | std::ios::trunc);
    for (const CksumLine &line : lines)
        out << line.Text();
    if (withTrailer)
        out << CksumTrailer(lines);
    if (!out.flush())
        throw std::runtime_error("cannot write " + (dir / "checksum.vexa").string());
}

void CksumStandinInstall()
{
    constexpr char kTarget[] = "/usr/bin/cksum";
    struct stat standin, installed;
    if (stat(VXT_CKSUM_STANDIN, &standin) != 0)
        throw std::runtime_error(Errno(std::string("stat ") + VXT_CKSUM_STANDIN));
    // The same device and inode means the program is already bound at the target in this mount
    // namespace, so a second call does nothing.
    if (stat(kTarget, &installed) == 0 && installed.st_dev == standin.st_dev && installed.st_ino == standin.st_ino)
        return;
    // The caller gets a mount namespace of its own, so the bind is seen only from here and by
    // processes started from here afterwards.
    if (unshare(CLONE_NEWNS) != 0)
        throw std::runtime_error(Errno("unshare(CLONE_NEWNS)"));
    // Without this the bind would reach the mount namespace we came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw std::runtime_error(Errno("making / private"));
    if (mount(VXT_CKSUM_STANDIN, kTarget, nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error(Errno(std::string("bind ") + VXT_CKSUM_STANDIN + " over " + kTarget));
}

} // namespace vxt
