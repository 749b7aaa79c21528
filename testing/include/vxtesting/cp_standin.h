#pragma once
// The "/bin/cp" stand-in: copies one file as "cp [-f] [--] SOURCE TARGET" (TARGET a directory:
// the source's name inside it) and fails the Nth call on request, leaving a torn target as a
// copy that runs out of space would.
//
// Inside the appliance, in kCpStandinDir:
//   "calls"    appended by the stand-in: one line per call, its arguments joined by blanks
//   "fail-at"  when present, the number N (counted in "calls", from 1) of the call that writes the
//              first half of the source into the target and exits with status 1, optionally
//              followed by a count K: calls N to N+K-1 all fail so
//   "cut-at"   when present, the number of the call that tears its target as a failed one does
//              and then kills its caller with SIGKILL, as a power cut ends the copying program
//              (when the caller is the shell of system(), "sh -c COMMAND", the program that ran
//              that shell as well)
#include <string>

namespace vxt {

inline constexpr const char *kCpStandinDir = "/var/lib/cp-standin";

// Makes "/bin/cp" the stand-in for this process and its children while the object lives: a bind
// mount in a private mount namespace, so nothing outside the process changes. Throws on failure.
class CpStandin {
public:
    CpStandin();
    ~CpStandin();
    CpStandin(const CpStandin &) = delete;
    CpStandin &operator=(const CpStandin &) = delete;

    // Fails count calls from call number n from now on (1: the next call); n 0 fails none.
    void FailAt(int n, int count = 1);
    // Cuts call number n from now on: its caller is killed with the target torn; 0 cuts none.
    void CutAt(int n);
    // Calls made so far.
    int Calls() const;
};

} // namespace vxt
