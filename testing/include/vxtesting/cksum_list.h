#pragma once
// Writing "checksum.vexa" lists for tests, the way the appliance's writers do:
// crc and size from the cksum stand-in, a new sample from VLIBCCksumSampleGet.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vxt {

// One entry line of a list; tests may change any word before writing it.
struct CksumLine {
    std::string crc;
    std::string size;
    std::string path;      // relative to the list's directory
    long long position;    // sample offset plus size
    long long sum;
    std::string Text() const;  // the five words, blank-separated, with a line feed
};

// The entry for dir/path. Throws when the stand-in or the sample fails.
CksumLine CksumLineMake(const std::filesystem::path &dir, const std::string &path);

// "#Vexacksum SIZES POSITIONS SUMS\n", each total a wrapping 32-bit sum.
std::string CksumTrailer(const std::vector<CksumLine> &lines);

// Writes dir/checksum.vexa: the lines, then the trailer when asked for.
void CksumListWrite(const std::filesystem::path &dir, const std::vector<CksumLine> &lines, bool withTrailer);

// Runs the stand-in as "cksum -o 3 FILE": its first two words. Throws on failure.
std::pair<std::string, std::string> CksumStandinRun(const std::filesystem::path &file);

// Makes "/usr/bin/cksum" the stand-in for this process and its children: a bind
// mount in a private mount namespace, so nothing outside the process changes.
// Does nothing when the stand-in is there already. Throws on failure.
void CksumStandinInstall();

} // namespace vxt
