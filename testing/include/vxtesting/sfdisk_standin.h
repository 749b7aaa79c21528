#pragma once
// The "/sbin/sfdisk" stand-in: it answers "-l -uS -N<n> /dev/<disk>" with the
// appliance's one-line listing taken from files of the test.
//
// Inside the appliance, in kSfdiskStandinDir:
//   "<disk>-<n>"  (e.g. "sda-1") the exact text printed for partition n of /dev/<disk>;
//                 missing: a message on stderr and exit status 1, nothing on stdout
//   "exit-status" when present, the exit status of every answered call (default 0)
//   "calls"       appended by the stand-in: one line per call, its arguments joined by blanks
#include <cstdio>
#include <string>

namespace vxt {

inline constexpr const char *kSfdiskStandinDir = "/var/lib/sfdisk-standin";

// A row of the listing: device, first sector, last sector, sectors, type id, system.
inline std::string SfdiskRow(const std::string &device, unsigned long long start, unsigned long long sectors,
                             const std::string &id, const std::string &system)
{
    const unsigned long long end = sectors == 0 ? start : start + sectors - 1;
    char row[256];
    snprintf(row, sizeof(row), "%-10s %9llu %9llu %10llu  %s  %s\n", device.c_str(), start, end, sectors, id.c_str(),
             system.c_str());
    return row;
}

}  // namespace vxt
