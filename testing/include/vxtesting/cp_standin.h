#pragma once
// The "/bin/cp" stand-in: copies one file as "cp [-f] [--] SOURCE TARGET" (TARGET a directory:
// the source's name inside it) and fails the Nth call on request, leaving a torn target as a
// copy that runs out of space would.
//
// Inside the appliance, in kCpStandinDir:
//   "calls"    appended by the stand-in: one line per call, its arguments joined by blanks
//   "fail-at"  when present, the number N (counted in "calls", from 1) of the call that writes the
//              first half of the source into the target and exits with status 1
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

    // Fails call number n from now on (1: the next call); 0 fails none.
    void FailAt(int n);
    // Calls made so far.
    int Calls() const;
};

} // namespace vxt
