#pragma once
// Keeping a process, and every process it starts, on one processor of its own.
//
// The emulated devices answer every request from a thread of the test process, and the program
// asking (dd, the updater) waits for the answer: two wake-ups per request. A wake-up on another
// processor must first bring that processor out of its idle state, which on a virtual machine
// costs more than the request itself, so a run whose processes all keep to one processor does
// the same work in about half the time. Runs started side by side (CTest's jobs) each claim a
// different processor: the claim is an abstract socket named after it, which no other process
// can bind while its holder lives, and which goes with it, whatever way it ends.
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace vxt {

namespace processor_claim {

// The claim of processor cpu, or -1 when another process holds it (or no socket could be made).
inline int Claim(int cpu)
{
    const int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path[0] stays '\0': a name in the abstract namespace, never a file.
    const int n = std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "vxt-appliance-run-cpu-%d", cpu);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof addr.sun_path - 1 ||
        bind(sock, reinterpret_cast<sockaddr*>(&addr),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n))) != 0) {
        const int err = errno;
        close(sock);
        errno = err;
        return -1;
    }
    return sock;
}

}  // namespace processor_claim

// Keeps the calling process, and so every process it starts from now on, to one processor that
// no other claimant keeps to. Returns the descriptor that holds the claim until it is closed or
// the process ends (close-on-exec), or -1 when the process stays where it is: a single processor
// already (a run inside a run keeps the processor of the outer one), or every one claimed. Only a
// speed-up: a process that gets no processor of its own behaves the same.
inline int KeepToOneProcessor()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0 || CPU_COUNT(&allowed) <= 1)
        return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        const int claim = processor_claim::Claim(cpu);
        if (claim < 0)
            continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0)
            return claim;
        close(claim);
        return -1;
    }
    return -1;   // every processor is taken: the process goes where the scheduler puts it
}

}  // namespace vxt
