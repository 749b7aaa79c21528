#pragma once
// Writing "checksum.vexa" lists for tests, the way the appliance's writers do:
// crc and size as the cksum stand-in prints them, a new sample from VLIBCCksumSampleGet.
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

// The first two words the stand-in prints for FILE, computed in this process with the stand-in's
// own code: tests write lists by the hundred, and a start of the program for each line costs
// more than the sum. Throws when the file cannot be read.
std::pair<std::string, std::string> CksumOf(const std::filesystem::path &file);

// Runs the stand-in as "cksum -o 3 FILE": its first two words. Throws on failure.
std::pair<std::string, std::string> CksumStandinRun(const std::filesystem::path &file);

// Makes "/usr/bin/cksum" the stand-in for this process and its children: a bind
// mount in a private mount namespace, so nothing outside the process changes.
// Does nothing when the stand-in is there already. Throws on failure.
void CksumStandinInstall();

} // namespace vxt
