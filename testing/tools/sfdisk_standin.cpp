// Stand-in for the appliance's "/sbin/sfdisk": answers the one listing call the
// system makes with a row from the test's files and records every call.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "vxtesting/sfdisk_standin.h"

namespace {

std::string Dir()
{
    const char *override = getenv("SFDISK_STANDIN_DIR");
    return override != nullptr ? override : vxt::kSfdiskStandinDir;
}

// False only when the file cannot be opened; an empty file gives true with empty content.
bool ReadWhole(const std::string &path, std::string &content)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    content = text.str();
    return true;
}

// Appends the arguments, joined by single spaces, as one line to calls; if the line cannot be
// written whole the program exits with 3 and gives no answer.
void Record(const std::vector<std::string> &args)
{
    std::string line;
    for (const std::string &arg : args) line += (line.empty() ? "" : " ") + arg;
    line += '\n';
    const std::string path = Dir() + "/calls";
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        fprintf(stderr, "sfdisk: cannot record the call in %s: %s\n", path.c_str(), strerror(errno));
        exit(3);
    }
    close(fd);
}

}  // namespace

int main(int argc, char **argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Recorded before the arguments are checked, so rejected calls show in the log as well.
    Record(args);

    // The only call of the system: -l -uS -N<n> /dev/<disk>.
    if (args.size() != 4 || args[0] != "-l" || args[1] != "-uS" || args[2].rfind("-N", 0) != 0 ||
        args[3].rfind("/dev/", 0) != 0) {
        fprintf(stderr, "sfdisk: unexpected arguments\n");
        return 2;
    }
    // For -N2 /dev/sda the answer comes from the file sda-2 in the directory.
    const std::string partition = args[2].substr(2);
    const std::string disk = args[3].substr(5);
    std::string answer;
    if (!ReadWhole(Dir() + "/" + disk + "-" + partition, answer)) {
        fprintf(stderr, "sfdisk: /dev/%s: no partition %s\n", disk.c_str(), partition.c_str());
        return 1;
    }
    fwrite(answer.data(), 1, answer.size(), stdout);
    fflush(stdout);

    std::string status;
    // The row is already printed, so a test can pair it with any exit status; text that is no
    // number gives atoi's 0.
    if (ReadWhole(Dir() + "/exit-status", status)) return atoi(status.c_str());
    return 0;
}
