// seccomp-run RESTRICTION -- PROGRAM [ARGS...]: starts PROGRAM under a seccomp filter that makes
// one kind of system call fail, as on a kernel or file system that refuses it.
//
//   no-children          new processes cannot be made (fork, vfork, clone without CLONE_THREAD:
//                        EAGAIN); threads still can
//   refuse-exchange=N    renameat2 asked to exchange two names fails with errno N
//
// It is a program of the build machine in every configuration: a user-mode emulator takes no
// filter from the program it runs, but one that stands before the emulator starts applies to the
// emulator's own calls, which carry out the program's. Exit status: PROGRAM's; 125 with one line
// when the filter cannot be installed or the program not started.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "../common/seccomp_arch.h"

#ifndef RENAME_EXCHANGE
#define RENAME_EXCHANGE (1 << 1)
#endif

namespace {

using vxt::kNativeArch;

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr unsigned kArgLow = 0;
#else
constexpr unsigned kArgLow = 4;
#endif

constexpr unsigned ArgLow(unsigned i) { return offsetof(seccomp_data, args) + 8 * i + kArgLow; }
constexpr unsigned Refuse(int err) { return SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA); }

sock_filter Stmt(unsigned short code, unsigned k) { return sock_filter{code, 0, 0, k}; }
sock_filter Jump(unsigned short code, unsigned k, unsigned char jt, unsigned char jf)
{
    return sock_filter{code, jt, jf, k};
}

// Calls of another architecture and every call the restriction does not name are allowed.
std::vector<sock_filter> Head()
{
    return {Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            Jump(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0), Stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
}

std::vector<sock_filter> NoChildren()
{
    std::vector<sock_filter> p = Head();
    // clone3 keeps its flags in memory the filter cannot read: answered as by an older kernel, so
    // the C library falls back to clone, whose flags it can.
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1));
    p.push_back(Stmt(BPF_RET | BPF_K, Refuse(ENOSYS)));
    const std::vector<unsigned> always = {
#ifdef __NR_fork
        __NR_fork,
#endif
#ifdef __NR_vfork
        __NR_vfork,
#endif
    };
    // Each jumps to the refusal, the last of the six instructions after them.
    for (size_t i = 0; i < always.size(); ++i) {
        p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, always[i], static_cast<unsigned char>(always.size() - 1 - i + 5), 0));
    }
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0));
    p.push_back(Stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    p.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, ArgLow(0)));   // clone's flags
    p.push_back(Jump(BPF_JMP | BPF_JSET | BPF_K, CLONE_THREAD, 0, 1));
    p.push_back(Stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    p.push_back(Stmt(BPF_RET | BPF_K, Refuse(EAGAIN)));
    return p;
}

std::vector<sock_filter> RefuseExchange(int err)
{
    std::vector<sock_filter> p = Head();
    p.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 1, 0));
    p.push_back(Stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    p.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, ArgLow(4)));   // renameat2's flags
    p.push_back(Jump(BPF_JMP | BPF_JSET | BPF_K, RENAME_EXCHANGE, 1, 0));
    p.push_back(Stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    p.push_back(Stmt(BPF_RET | BPF_K, Refuse(err)));
    return p;
}

int Fail(const char *step, int err)
{
    std::fprintf(stderr, "seccomp-run: %s: %s (errno %d)\n", step, std::strerror(err), err);
    return 125;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || std::string_view(argv[2]) != "--") {
        std::fprintf(stderr, "usage: seccomp-run no-children|refuse-exchange=ERRNO -- PROGRAM [ARGS...]\n");
        return 125;
    }
    const std::string_view restriction = argv[1];
    constexpr std::string_view exchange = "refuse-exchange=";
    std::vector<sock_filter> filter;
    if (restriction == "no-children") {
        filter = NoChildren();
    } else if (restriction.starts_with(exchange)) {
        const std::string_view number = restriction.substr(exchange.size());
        int err = 0;
        const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), err);
        if (ec != std::errc() || end != number.data() + number.size() || err < 1 || err > 4095) {
            std::fprintf(stderr, "seccomp-run: bad errno in \"%s\"\n", argv[1]);
            return 125;
        }
        filter = RefuseExchange(err);
    } else {
        std::fprintf(stderr, "seccomp-run: unknown restriction \"%s\"\n", argv[1]);
        return 125;
    }

    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return Fail("prctl PR_SET_NO_NEW_PRIVS", errno);
    }
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0) {
        return Fail("install the seccomp filter", errno);
    }
    execv(argv[3], argv + 3);
    return Fail(argv[3], errno);
}
