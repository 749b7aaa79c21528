/*
 * Makes temporary directories that are removed when they go out of scope, unless the current test
 * has failed, in which case the files stay for inspection. Also produces repeatable pseudo-random
 * bytes from a seed, and searches for text in any of a set of lines.
 */
#include "vxtesting/test_data.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace vxt {

namespace {

std::filesystem::path MakeTempDir(std::string_view prefix)
{
    std::string name = (std::filesystem::temp_directory_path() / prefix).string() + ".XXXXXX";
    if (mkdtemp(name.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
    }
    return name;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) : std::filesystem::path(MakeTempDir(prefix)) {}

TempDir::~TempDir()
{
    if (!::testing::Test::HasFailure()) {
        std::error_code ignored;
        std::filesystem::remove_all(*this, ignored);
    }
}

std::string PatternBytes(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : s) {
        // Each byte is bits 16 to 23 of a linear congruential step, so the same size and seed
        // always give the same bytes.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

bool AnyLineHas(const std::vector<std::string>& lines, std::string_view text)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

}  // namespace vxt
