// The README tells log readers which units write their lines under another name than their own
// file's: every unit that sets its log name must be in that table with that name, and the table
// must name no unit that does not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string ReadWhole(const fs::path &path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in.is_open()) << path;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// unit (path under the source tree) -> the name it logs under, for every source file of the
// product that defines UNIT_LOG_NAME.
std::map<std::string, std::string> SourceLogNames()
{
    const fs::path root = UPDATER_SOURCE_DIR;
    const std::regex define(R"re(^#define UNIT_LOG_NAME "([^"]*)")re", std::regex::multiline);
    std::map<std::string, std::string> names;
    for (const char *folder : {"core", "platform", "runsvc", "patch", "updater"}) {
        for (const auto &entry : fs::recursive_directory_iterator(root / folder)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".c" && ext != ".h")) {
                continue;
            }
            const std::string text = ReadWhole(entry.path());
            std::smatch m;
            if (std::regex_search(text, m, define)) {
                names[fs::relative(entry.path(), root).generic_string()] = m[1];
            }
        }
    }
    return names;
}

// unit -> name, from the rows "| `NAME` | `UNIT` | ... |" of the table after "<!-- log names -->".
std::map<std::string, std::string> ReadmeLogNames()
{
    std::istringstream readme(ReadWhole(fs::path(UPDATER_SOURCE_DIR) / "README.md"));
    const std::regex row(R"(^\| `([^`]+)` \| `([^`]+)` \|)");
    std::map<std::string, std::string> names;
    std::string line;
    bool inTable = false;
    while (std::getline(readme, line)) {
        if (line == "<!-- log names -->") {
            inTable = true;
            continue;
        }
        if (!inTable) {
            continue;
        }
        if (!line.starts_with("|")) {
            break;
        }
        std::smatch m;
        if (std::regex_search(line, m, row)) {
            EXPECT_FALSE(names.contains(m[2])) << m[2] << " is listed twice";
            names[m[2]] = m[1];
        }
    }
    EXPECT_TRUE(inTable) << "no table after <!-- log names --> in the README";
    return names;
}

TEST(LogNamesReadme, TableMatchesTheSources)
{
    const auto sources = SourceLogNames();
    const auto readme = ReadmeLogNames();
    ASSERT_FALSE(sources.empty());
    for (const auto &[unit, name] : sources) {
        const auto it = readme.find(unit);
        ASSERT_NE(it, readme.end()) << unit << " logs as " << name << ", which the README does not say";
        EXPECT_EQ(it->second, name) << unit << " logs under another name than the README says";
    }
    for (const auto &[unit, name] : readme) {
        EXPECT_TRUE(sources.contains(unit)) << "the README names " << unit << ", which sets no log name of its own";
    }
}

}  // namespace
