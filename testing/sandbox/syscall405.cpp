// The stand-in for the MTD driver's buffer call: a classic BPF seccomp filter that answers
// system call 405, and nothing else, with a chosen result. Under a user-mode emulator, which takes
// no filter, a preloaded library gives the same answer (preload/syscall405.c).
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <string>

#include "../common/seccomp_arch.h"
#include "launcher.h"

namespace vxt::launcher {
namespace {

using vxt::kNativeArch;

// System call number the filter and the preload answer for; calls with any other number pass
// through untouched.
constexpr unsigned kSyscall = 405;

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// seccomp_data holds each argument as a 64-bit value, so the low 32 bits of the first argument sit
// at its start on little-endian machines and 4 bytes further on big-endian ones.
constexpr unsigned kArg0Low = offsetof(struct seccomp_data, args[0]);
#else
constexpr unsigned kArg0Low = offsetof(struct seccomp_data, args[0]) + 4;
#endif

// Accepts "ok" (errnoValue 0) or "errno:N" with N from 1 to 4095; "errno:0" is refused, so "ok" is
// the only way to ask for 0.
bool ParseAnswer(std::string_view text, int& errnoValue)
{
    if (text == "ok") {
        errnoValue = 0;
        return true;
    }
    constexpr std::string_view prefix = "errno:";
    if (!text.starts_with(prefix))
        return false;
    text.remove_prefix(prefix.size());
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars must consume the whole rest of the text, so "errno:5x" or "errno:" fail.
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 4095)
        return false;
    errnoValue = value;
    return true;
}

sock_filter Stmt(unsigned short code, unsigned k) { return sock_filter{code, 0, 0, k}; }
sock_filter Jump(unsigned short code, unsigned k, unsigned char jt, unsigned char jf)
{
    return sock_filter{code, jt, jf, k};
}
// The errno is masked into the action's data field; with 0 there, the call returns 0 without
// reaching the kernel.
unsigned Answer(int errnoValue) { return SECCOMP_RET_ERRNO | (static_cast<unsigned>(errnoValue) & SECCOMP_RET_DATA); }

}  // namespace

// A bare answer gives one anyArg rule. A list such as "3=ok,7=errno:22" gives two rules with
// anyArg false, which the list form can never set. An empty text or an empty item ("3=ok,,") ends
// as false.
bool ParseSyscall405(std::string_view text, std::vector<Syscall405Rule>& rules)
{
    rules.clear();
    Syscall405Rule rule;
    if (ParseAnswer(text, rule.errnoValue)) {
        rules.push_back(rule);
        return true;
    }
    while (!text.empty()) {
        size_t comma = text.find(',');
        std::string_view item = text.substr(0, comma);
        // Past the last item the rest becomes empty, which ends the loop; a trailing comma leaves
        // an empty rest too and so is accepted.
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        size_t eq = item.find('=');
        if (eq == std::string_view::npos)
            return false;
        std::string_view arg = item.substr(0, eq);
        Syscall405Rule r;
        r.anyArg = false;
        // r.arg is a long, so negative arguments such as "-1=ok" parse.
        auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), r.arg);
        if (arg.empty() || ec != std::errc() || end != arg.data() + arg.size())
            return false;
        if (!ParseAnswer(item.substr(eq + 1), r.errnoValue))
            return false;
        rules.push_back(r);
    }
    return !rules.empty();
}

void InstallSyscall405Filter(const std::vector<Syscall405Rule>& rules)
{
    std::vector<sock_filter> prog;
    // Calls from another architecture's ABI are allowed, since their numbers do not mean the same
    // call.
    prog.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
    prog.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 1, 0));
    prog.push_back(Stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    prog.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    prog.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, kSyscall, 1, 0));
    prog.push_back(Stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    // Starts at ENOSYS; an anyArg rule replaces it and stops the loop, so rules after it add no
    // checks.
    unsigned fallback = Answer(ENOSYS);   // arguments no rule names answer as this kernel does
    bool loaded = false;
    for (const auto& r : rules) {
        if (r.anyArg) {
            fallback = Answer(r.errnoValue);
            break;
        }
        // The argument is loaded once; the jumps that follow do not change the accumulator, so
        // every rule compares the same word.
        if (!loaded) {
            // The argument is an int: its low 32 bits decide.
            prog.push_back(Stmt(BPF_LD | BPF_W | BPF_ABS, kArg0Low));
            loaded = true;
        }
        // On a match fall through to the next return, otherwise skip it. Example: arg -1 becomes
        // 0xFFFFFFFF, equal to the low word an int -1 leaves.
        prog.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(r.arg), 0, 1));
        prog.push_back(Stmt(BPF_RET | BPF_K, Answer(r.errnoValue)));
    }
    prog.push_back(Stmt(BPF_RET | BPF_K, fallback));

    sock_fprog fprog{static_cast<unsigned short>(prog.size()), prog.data()};
    // The first try runs without no_new_privs, so a caller that holds CAP_SYS_ADMIN does not have
    // that flag set on itself and its children.
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0)
        return;
    int err = errno;
    // EACCES is the kernel's answer when neither CAP_SYS_ADMIN nor no_new_privs is present; any
    // other error is final.
    if (err != EACCES)
        Die("install seccomp filter for system call 405", err);
    // Without CAP_SYS_ADMIN the kernel insists on no_new_privs first.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        Die("prctl PR_SET_NO_NEW_PRIVS", errno);
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) != 0)
        Die("install seccomp filter for system call 405", errno);
}

void PreloadSyscall405Answer(const std::vector<Syscall405Rule>& rules, const std::string& library)
{
    std::string answer;
    bool anyArg = false;
    for (const auto& r : rules) {
        if (!answer.empty())
            answer += ',';
        // Builds "ARG=ERRNO" items, "*" standing for any argument. Example: rules 5 ok and 7 errno
        // 22 give "5=0,7=22", then the catch-all below.
        answer += (r.anyArg ? std::string("*") : std::to_string(r.arg)) + "=" + std::to_string(r.errnoValue);
        if ((anyArg = r.anyArg))
            break;
    }
    // Without an anyArg rule, unnamed arguments get ENOSYS, as from the filter.
    if (!anyArg)
        answer += std::string(answer.empty() ? "" : ",") + "*=" + std::to_string(ENOSYS);
    // The emulator splits its list at commas.
    if (library.find(',') != std::string::npos)
        DieMsg("the path of the system call 405 library holds a comma: " + library);
    if (setenv("VXT_SYSCALL405", answer.c_str(), 1) != 0)
        Die("setenv VXT_SYSCALL405", errno);
    // Overwrites any earlier QEMU_SET_ENV, so only this LD_PRELOAD reaches the emulated program.
    if (setenv("QEMU_SET_ENV", ("LD_PRELOAD=" + library).c_str(), 1) != 0)
        Die("setenv QEMU_SET_ENV", errno);
}

}  // namespace vxt::launcher
