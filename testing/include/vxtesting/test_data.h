#pragma once
// Small helpers shared by the tests: a directory of their own, content to write and a look
// through captured log lines.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vxt {

// A fresh directory below the system's temporary directory, named from the prefix; removed with
// the object unless the test has failed, so that a failure's files can be looked at. It is the
// path itself: `dir / "name"` names a file in it.
class TempDir : public std::filesystem::path {
public:
    explicit TempDir(std::string_view prefix);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// Bytes that differ everywhere, a fixed sequence for each seed, so that a misplaced, mixed-up or
// partly written file shows in a comparison.
std::string PatternBytes(size_t size, unsigned seed);

// Whether any of the lines holds the text.
bool AnyLineHas(const std::vector<std::string>& lines, std::string_view text);

}  // namespace vxt
