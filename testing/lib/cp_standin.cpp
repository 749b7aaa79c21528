/*
 * Puts the program at VXT_CP_STANDIN at /bin/cp for as long as a CpStandin lives. It binds the
 * program inside a mount namespace of the caller's own and detaches it on destruction. It steers
 * the program through files in kCpStandinDir: calls holds one line per call, counted by Calls,
 * while fail-at and cut-at hold absolute call numbers. The constructor removes calls and fail-at,
 * so counting starts at zero for each fixture.
 */
#include "vxtesting/cp_standin.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <sys/mount.h>

namespace vxt {

namespace {

constexpr char kTarget[] = "/bin/cp";

std::string Errno(const std::string &what)
{
    return what + ": " + strerror(errno);
}

std::string File(const char *name)
{
    return std::string(kCpStandinDir) + "/" + name;
}

} // namespace

CpStandin::CpStandin()
{
    std::filesystem::create_directories(kCpStandinDir);
    std::filesystem::remove(File("calls"));
    std::filesystem::remove(File("fail-at"));
    if (unshare(CLONE_NEWNS) != 0)
        throw std::runtime_error(Errno("unshare(CLONE_NEWNS)"));
    // Without this the bind would reach the mount namespace we came from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        throw std::runtime_error(Errno("making / private"));
    if (mount(VXT_CP_STANDIN, kTarget, nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error(Errno(std::string("bind ") + VXT_CP_STANDIN + " over " + kTarget));
}

CpStandin::~CpStandin()
{
    umount2(kTarget, MNT_DETACH);
}

void CpStandin::FailAt(int n, int count)
{
    // n counts on from the calls made so far: after 3 calls, FailAt(2, 1) writes "5 1". An n of 0
    // or less writes 0 with the count.
    std::ofstream(File("fail-at"), std::ios::trunc) << (n > 0 ? Calls() + n : 0) << ' ' << count << '\n';
}

void CpStandin::CutAt(int n)
{
    std::ofstream(File("cut-at"), std::ios::trunc) << (n > 0 ? Calls() + n : 0) << '\n';
}

int CpStandin::Calls() const
{
    std::ifstream in(File("calls"));
    int n = 0;
    for (std::string line; std::getline(in, line);)
        ++n;
    return n;
}

} // namespace vxt
