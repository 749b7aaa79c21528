// What a started program finds of itself: its ignored and blocked signals, its open descriptors
// and its working directory, written to the file named by the first argument; then it exits with
// the status given as the second. Tests start it in several ways and compare the reports.
//   proc-status-probe REPORT STATUS
// Pipes, sockets and other inode-numbered objects are reported by kind only, so that two starts
// given equal but separate pipes report alike.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Link(const std::string &path)
{
    char buf[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buf) {
        return "?";
    }
    std::string target(buf, static_cast<size_t>(n));
    // "pipe:[1234]": the kind, not the inode.
    const size_t bracket = target.find(":[");
    if (bracket != std::string::npos && target.back() == ']') {
        target.resize(bracket);
    }
    return target;
}

bool AppendSignalLines(std::string *pReport)
{
    FILE *pStatus = std::fopen("/proc/self/status", "re");
    if (!pStatus) {
        return false;
    }
    char line[256];
    while (std::fgets(line, sizeof line, pStatus)) {
        if (std::strncmp(line, "SigIgn:", 7) == 0 || std::strncmp(line, "SigBlk:", 7) == 0) {
            *pReport += line;
        }
    }
    std::fclose(pStatus);
    return true;
}

bool AppendDescriptors(std::string *pReport)
{
    DIR *pDir = opendir("/proc/self/fd");
    if (!pDir) {
        return false;
    }
    const int own = dirfd(pDir);
    // The directory lists in descriptor order on Linux; a program that compares two reports needs
    // only that the order is the same for the same set.
    while (const dirent *pEnt = readdir(pDir)) {
        if (pEnt->d_name[0] == '.' || std::atoi(pEnt->d_name) == own) {
            continue;
        }
        *pReport += std::string("fd ") + pEnt->d_name + " " + Link(std::string("/proc/self/fd/") + pEnt->d_name) + "\n";
    }
    closedir(pDir);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: proc-status-probe REPORT STATUS\n");
        return 100;
    }
    // Everything is read before the report is opened, which would show among the descriptors.
    std::string report;
    if (!AppendSignalLines(&report) || !AppendDescriptors(&report)) {
        return 101;
    }
    report += "cwd " + Link("/proc/self/cwd") + "\n";

    const int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd == -1) {
        return 102;
    }
    const bool fWritten = write(fd, report.data(), report.size()) == static_cast<ssize_t>(report.size());
    if (close(fd) != 0 || !fWritten) {
        return 103;
    }
    return std::atoi(argv[2]);
}
