#pragma once
// Small helpers shared by the tests: content to write and a look through captured log lines.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vxt {

// Bytes that differ everywhere, a fixed sequence for each seed, so that a misplaced, mixed-up or
// partly written file shows in a comparison.
std::string PatternBytes(size_t size, unsigned seed);

// Whether any of the lines holds the text.
bool AnyLineHas(const std::vector<std::string>& lines, std::string_view text);

}  // namespace vxt
