// The README's table of results is what integrators read instead of the code: it must name every
// result code of the header with its value, and nothing the header does not have.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

std::string ReadSource(const std::string &relative)
{
    std::ifstream in(std::string(UPDATER_SOURCE_DIR) + "/" + relative);
    EXPECT_TRUE(in.is_open()) << relative;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// name -> value of every "inline constexpr int UPDT_RESULT_... = N;" of the header.
std::map<std::string, int> HeaderCodes()
{
    std::map<std::string, int> codes;
    const std::string header = ReadSource("updater/include/result_codes.h");
    const std::regex line(R"(inline constexpr int (UPDT_RESULT_\w+) = (-?\d+);)");
    for (auto it = std::sregex_iterator(header.begin(), header.end(), line); it != std::sregex_iterator(); ++it) {
        codes[(*it)[1]] = std::stoi((*it)[2]);
    }
    return codes;
}

// name -> value of every README table row "| N | `UPDT_RESULT_...`, ... | meaning |".
std::multimap<std::string, int> ReadmeCodes()
{
    std::multimap<std::string, int> codes;
    std::istringstream readme(ReadSource("README.md"));
    const std::regex row(R"(^\| (-?\d+) \| ([^|]*) \|)");
    const std::regex name(R"(`(UPDT_RESULT_\w+)`)");
    std::string text;
    while (std::getline(readme, text)) {
        std::smatch m;
        if (!std::regex_search(text, m, row)) {
            continue;
        }
        const int value = std::stoi(m[1]);
        const std::string names = m[2];
        for (auto it = std::sregex_iterator(names.begin(), names.end(), name); it != std::sregex_iterator(); ++it) {
            codes.emplace((*it)[1], value);
        }
    }
    return codes;
}

TEST(ResultCodesReadme, TableMatchesHeader)
{
    const auto header = HeaderCodes();
    const auto readme = ReadmeCodes();
    ASSERT_FALSE(header.empty());

    for (const auto &[name, value] : header) {
        const auto [first, last] = readme.equal_range(name);
        ASSERT_NE(first, last) << name << " is missing from the README's table of results";
        EXPECT_EQ(std::distance(first, last), 1) << name << " is listed more than once";
        EXPECT_EQ(first->second, value) << name << " has another value in the README";
    }
    for (const auto &[name, value] : readme) {
        EXPECT_TRUE(header.contains(name)) << name << " is in the README but not in result_codes.h";
    }
}

}  // namespace
