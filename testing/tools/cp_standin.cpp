// Stand-in for "/bin/cp": copies one regular file, records every call and fails the call that
// the test names, leaving half of the source in the target.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

#include "vxtesting/cp_standin.h"

namespace {

int Fail(const std::string &what)
{
    std::fprintf(stderr, "cp-standin: %s: %s\n", what.c_str(), std::strerror(errno));
    return 1;
}

// Number of this call: the lines of "calls" after this one's is appended.
long Record(const std::vector<std::string> &args)
{
    const std::string calls = std::string(vxt::kCpStandinDir) + "/calls";
    std::string line;
    for (const std::string &arg : args)
        line += (line.empty() ? "" : " ") + arg;
    std::ofstream(calls, std::ios::app) << line << '\n';
    std::ifstream in(calls);
    long n = 0;
    for (std::string l; std::getline(in, l);)
        ++n;
    return n;
}

// The calls to tear as {first, count}; {0, 0} when none.
std::pair<long, long> FailAt()
{
    std::ifstream in(std::string(vxt::kCpStandinDir) + "/fail-at");
    long n = 0, count = 1;
    if (!(in >> n))
        return {0, 0};
    if (!(in >> count))
        count = 1;
    return {n, count};
}

long CutAt()
{
    std::ifstream in(std::string(vxt::kCpStandinDir) + "/cut-at");
    long n = 0;
    return in >> n ? n : 0;
}

// A power cut ends the program that asked for the copy: the caller, and the program that ran the
// caller when that is the shell of system() ("sh -c COMMAND"), which would otherwise see a
// failed command and go on.
void CutPower()
{
    const pid_t caller = getppid();
    const std::string proc = "/proc/" + std::to_string(caller);
    std::ifstream cmdline(proc + "/cmdline");
    std::string argv0, option;
    std::getline(cmdline, argv0, '\0');
    std::getline(cmdline, option, '\0');
    if (argv0 == "sh" && option == "-c") {
        // "PID (COMM) STATE PPID ...": the name may hold blanks and parentheses, the last ")" ends it.
        std::ifstream statFile(proc + "/stat");
        const std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        const size_t end = stat.rfind(')');
        std::istringstream fields(end == std::string::npos ? std::string() : stat.substr(end + 1));
        std::string state;
        pid_t program = 0;
        if (fields >> state >> program && program > 1)
            kill(program, SIGKILL);
    }
    kill(caller, SIGKILL);
}

} // namespace

int main(int argc, char **argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    const long call = Record(args);

    std::vector<std::string> operands;
    bool options = true;
    for (const std::string &arg : args) {
        if (options && arg == "--")
            options = false;
        else if (options && arg == "-f")
            continue;
        else if (options && arg.size() > 1 && arg[0] == '-') {
            std::fprintf(stderr, "cp-standin: option %s not served\n", arg.c_str());
            return 1;
        } else
            operands.push_back(arg);
    }
    if (operands.size() != 2) {
        std::fprintf(stderr, "cp-standin: one source and one target expected\n");
        return 1;
    }
    const std::string &source = operands[0];
    std::string target = operands[1];
    struct stat st{};
    if (stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        const size_t slash = source.find_last_of('/');
        target += "/" + (slash == std::string::npos ? source : source.substr(slash + 1));
    }

    const int in = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return Fail("open " + source);
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "cp-standin: %s is not a regular file\n", source.c_str());
        return 1;
    }
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0)
            return Fail("read " + source);
        if (n == 0)
            break;
        data.append(buffer, static_cast<size_t>(n));
    }
    close(in);

    const auto [failFrom, failCount] = FailAt();
    const bool cut = call == CutAt();
    const bool torn = cut || (call >= failFrom && call < failFrom + failCount);
    if (torn)
        data.resize(data.size() / 2);
    int out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 && unlink(target.c_str()) == 0)
        out = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return Fail("open " + target);
    for (size_t done = 0; done < data.size();) {
        const ssize_t n = write(out, data.data() + done, data.size() - done);
        if (n < 0)
            return Fail("write " + target);
        done += static_cast<size_t>(n);
    }
    if (close(out) != 0)
        return Fail("close " + target);
    if (cut) {
        // The power goes with the copy half done: the caller ends here too.
        std::fprintf(stderr, "cp-standin: call %ld cut as asked, %s torn\n", call, target.c_str());
        CutPower();
        return 1;
    }
    if (torn) {
        std::fprintf(stderr, "cp-standin: call %ld fails as asked, %s torn\n", call, target.c_str());
        return 1;
    }
    return 0;
}
