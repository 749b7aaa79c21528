// What the README says of the scripts around the build: the packages the ARM build needs are
// those the installer script installs for it, and the benchmark's table has the rows the
// benchmark prints, each ratio the quotient of its row's two medians.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string ReadSource(const std::string &relative)
{
    std::ifstream in(fs::path(UPDATER_SOURCE_DIR) / relative);
    EXPECT_TRUE(in.is_open()) << relative;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The README's lines after the marker line, up to the first empty one.
std::vector<std::string> ReadmeBlockAfter(const std::string &marker)
{
    std::istringstream readme(ReadSource("README.md"));
    std::vector<std::string> block;
    std::string line;
    bool in = false;
    while (std::getline(readme, line)) {
        if (line == marker) {
            in = true;
        } else if (in && line.empty()) {
            break;
        } else if (in) {
            block.push_back(line);
        }
    }
    EXPECT_TRUE(in) << "no " << marker << " in the README";
    return block;
}

std::vector<std::string> AllMatches(const std::string &text, const std::regex &re)
{
    std::vector<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
        found.push_back((*it)[1]);
    }
    return found;
}

TEST(ScriptsReadme, ArmBuildNamesThePackagesTheInstallerInstallsForIt)
{
    std::string paragraph;
    for (const std::string &line : ReadmeBlockAfter("<!-- armhf packages -->")) {
        paragraph += line + "\n";
    }
    // Package names in backticks; commands, paths and variables are not.
    const auto named = AllMatches(paragraph, std::regex(R"(`([a-z0-9][a-z0-9.+-]*(?::armhf)?)`)"));
    const std::set<std::string> readme(named.begin(), named.end());

    const std::string script = ReadSource("scripts/install-deps.sh");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(script, m, std::regex(R"(\narmhf_packages=\(([^)]*)\))")))
        << "no armhf_packages list in scripts/install-deps.sh";
    const std::string list = m[1];
    const auto listed = AllMatches(list, std::regex(R"(([^\s]+))"));
    const std::set<std::string> installed(listed.begin(), listed.end());

    ASSERT_FALSE(installed.empty());
    EXPECT_EQ(readme, installed);
}

struct BenchRow {
    std::string label;
    double updater = 0, reference = 0, ratio = 0, low = 0, high = 0;
};

// The README's table of the benchmark: its header line and rows.
std::vector<BenchRow> ReadmeBenchTable(std::string &header)
{
    const auto block = ReadmeBlockAfter("<!-- bench table -->");
    EXPECT_GE(block.size(), 3u);
    header = block.empty() ? "" : block.front();
    const std::regex row(R"(^\| (.+) \| ([0-9.]+) \w+ \| ([0-9.]+) \w+ \| ([0-9.]+)x \| ([0-9.]+)-([0-9.]+) \|$)");
    std::vector<BenchRow> rows;
    for (size_t i = 2; i < block.size(); ++i) {
        std::smatch m;
        if (!std::regex_match(block[i], m, row)) {
            ADD_FAILURE() << "not a row of the benchmark's table: " << block[i];
            continue;
        }
        rows.push_back({m[1], std::stod(m[2]), std::stod(m[3]), std::stod(m[4]), std::stod(m[5]), std::stod(m[6])});
    }
    return rows;
}

// The rows scripts/bench.sh prints: each flash layout against each of its references, then the
// rows of the updater binary.
std::vector<std::string> BenchScriptRows(std::string &header)
{
    const std::string script = ReadSource("scripts/bench.sh");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(script, m, std::regex(R"re(\necho "(\| row \|[^"]*)")re")));
    header = m.empty() ? "" : m[1].str();
    EXPECT_TRUE(std::regex_search(script, m, std::regex(R"re(\nfor name in ([^;]*); do)re")));
    const auto layouts = AllMatches(m.empty() ? "" : m[1].str(), std::regex(R"re("\w+:([^"]*)")re"));
    const auto references = AllMatches(script, std::regex(R"re(row "\$\{name#\*:\} vs ([^"]*)")re"));
    const auto others = AllMatches(script, std::regex(R"re(\nrow "([^"$]*)")re"));
    EXPECT_FALSE(layouts.empty());
    EXPECT_FALSE(references.empty());
    std::vector<std::string> rows;
    for (const std::string &layout : layouts) {
        for (const std::string &reference : references) {
            rows.push_back(layout + " vs " + reference);
        }
    }
    rows.insert(rows.end(), others.begin(), others.end());
    return rows;
}

TEST(ScriptsReadme, BenchmarkTableHasTheRowsTheBenchmarkPrints)
{
    std::string readmeHeader, scriptHeader;
    const auto readme = ReadmeBenchTable(readmeHeader);
    const auto script = BenchScriptRows(scriptHeader);
    EXPECT_EQ(readmeHeader, scriptHeader);
    std::vector<std::string> labels;
    for (const BenchRow &row : readme) {
        labels.push_back(row.label);
    }
    EXPECT_EQ(labels, script);
}

// The ratio is the updater's median over the reference's: it points the way the two medians do
// and lies within the spread of the ratios of the pairs. The medians are shown to a tenth, the
// ratio to a hundredth.
TEST(ScriptsReadme, BenchmarkRatioIsTheQuotientOfTheMedians)
{
    std::string header;
    for (const BenchRow &row : ReadmeBenchTable(header)) {
        SCOPED_TRACE(row.label);
        ASSERT_GT(row.reference, 0.05);
        const double lowest = (row.updater - 0.05) / (row.reference + 0.05) - 0.005;
        const double highest = (row.updater + 0.05) / (row.reference - 0.05) + 0.005;
        EXPECT_GE(row.ratio, lowest);
        EXPECT_LE(row.ratio, highest);
        if (row.updater > row.reference) {
            EXPECT_GE(row.ratio, 1.0);
        } else if (row.updater < row.reference) {
            EXPECT_LE(row.ratio, 1.0);
        }
        EXPECT_GE(row.ratio, row.low - 0.005);
        EXPECT_LE(row.ratio, row.high + 0.005);
    }
}

}  // namespace
