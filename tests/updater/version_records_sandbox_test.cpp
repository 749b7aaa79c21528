// Version records of the running appliance (root "/", joined to the fixed paths with one more
// slash) and the lines their failures log.
// Runs inside a throwaway appliance root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "updt/version.h"
#include "vxtesting/appliance.h"

namespace fs = std::filesystem;

namespace {

// Creates missing directories so the fixed paths exist, and truncates so each case leaves only its
// own text; a case that drops a key must not inherit that key from the previous case's file.
void WriteFile(const std::string &path, const std::string &content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << content;
}

// The message parts logged since `from`.
std::vector<std::string> LoggedSince(size_t from)
{
    // Cuts off the first `from` entries of the whole log; the min keeps the start in range, so
    // with 5 lines and `from` 7 the result starts at end and is empty.
    std::vector<std::string> lines = vxt::SandboxSyslogLines();
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(from, lines.size())), lines.end());
}

// Only lines starting with "updater_util.cpp:" count; whatever lies between that prefix and the
// expected ending is not compared.
bool EndsWithAny(const std::vector<std::string> &lines, const std::string &suffix)
{
    for (const std::string &line : lines) {
        if (line.starts_with("updater_util.cpp:") && line.ends_with(suffix)) {
            return true;
        }
    }
    return false;
}

// Expected to give build 7321 and version code 502 from major 5 and minor 2; it has no
// productversion key.
const char *kVersion = "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"7321\"\n";

}  // namespace

TEST(SystemVersion, RunningSystemUnderTheRootSlash)
{
    ASSERT_TRUE(vxt::InSandbox());
    WriteFile("/etc.defaults/vexainfo.conf", "unique=\"vexa_armada_x18\"\n");
    WriteFile("/etc.defaults/VERSION", kVersion);
    UPDT_SYSTEM_INFO info {};
    int err = 0;
    // The root is "/" itself; the capabilities file has no os_name key, which is why "NVO" is
    // expected below.
    ASSERT_EQ(UPDTGetSystemInfo("/", &info, &err), 0);
    EXPECT_EQ(info.buildnumber, 7321);
    EXPECT_EQ(info.versioncode, 502);
    EXPECT_STREQ(info.os_name, "NVO");
}

// Expected lines hold the root "/", one more slash, then "/etc.defaults/...", which gives the
// three slashes.
TEST(SystemVersion, FailuresNameTheirFile)
{
    struct Case {
        const char *name;
        const char *caps;
        const char *version;
        int code;
        const char *logged;
    };
    // The over-long product version still returns 0 but logs a line; the last case logs the build
    // number as its raw text "abc" beside major 0 and minor 99.
    const Case cases[] = {
        {"no unique", "os_name=\"VOS\"\n", kVersion, 8, "fail to read company in ///etc.defaults/vexainfo.conf"},
        {"no minor version", "unique=\"m\"\n", "majorversion=\"5\"\nbuildphase=\"0\"\nbuildnumber=\"1\"\n", 6,
         "fail to read minor version in ///etc.defaults/VERSION"},
        {"nine-digit build number", "unique=\"m\"\n",
         "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"123456789\"\n", 6,
         "fail to read buildnumber in ///etc.defaults/VERSION"},
        {"product version too long", "unique=\"m\"\n",
         "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"0\"\nbuildnumber=\"1\"\n"
         "productversion=\"123456789012345678901234567890123\"\n",
         0, "fail to read porduct version in ///etc.defaults/VERSION"},
        {"version code 99", "unique=\"m\"\n",
         "majorversion=\"0\"\nminorversion=\"99\"\nbuildphase=\"0\"\nbuildnumber=\"abc\"\n", 6,
         "bad buildnumber or version of system in [/]: abc, 0, 99"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile("/etc.defaults/vexainfo.conf", c.caps);
        WriteFile("/etc.defaults/VERSION", c.version);
        // Counted before the call so that only the lines this call logs are searched.
        const size_t before = vxt::SandboxSyslogLines().size();
        UPDT_SYSTEM_INFO info {};
        int err = 0;
        EXPECT_EQ(UPDTGetSystemInfo("/", &info, &err), c.code == 0 ? 0 : -1);
        EXPECT_EQ(err, c.code);
        const std::vector<std::string> logged = LoggedSince(before);
        EXPECT_TRUE(EndsWithAny(logged, c.logged)) << testing::PrintToString(logged);
    }
}

TEST(PatchVersion, FailuresLogTheirLine)
{
    const std::string full = "unique=\"m\"\nmajorversion=\"5\"\nminorversion=\"3\"\nbuildphase=\"0\"\n"
                             "buildnumber=\"7400\"\nextractsize=\"1\"\npackageextractsize=\"2\"\n"
                             "indexdbextractsize=\"3\"\nvexahdpackimgextractsize=\"4\"\n";
    // Drops the first line holding key= by joining the text before it to the text after its
    // newline; for extractsize the first match is its own line, because it comes before
    // packageextractsize=.
    auto without = [&](const std::string &key) {
        const size_t at = full.find(key + "=");
        return full.substr(0, at) + full.substr(full.find('\n', at) + 1);
    };
    struct Case {
        const char *name;
        std::string content;
        mode_t mode;
        int code;
        const char *logged;  // null: nothing logged
    };
    // Mode 0044 clears only the owner's read bit. In the last case buildnumber="0" is put before
    // the full text, so the file holds two build numbers and the expected message shows 0, the
    // first one.
    const Case cases[] = {
        {"empty file", "", 0644, 7, "the file [/volume1/upd@te/VERSION]"},
        {"no owner read bit", full, 0044, 7, "the file [/volume1/upd@te/VERSION]"},
        {"no unique", without("unique"), 0644, 9, nullptr},
        {"no major version", without("majorversion"), 0644, 7, "Fail to read new major version"},
        {"no build phase", without("buildphase"), 0644, 7, "Fail to read new build phase"},
        {"no build number", without("buildnumber"), 0644, 7, "Fail to read new build number"},
        {"no extract size", without("extractsize"), 0644, 7, "Fail to get patch size"},
        {"no package size", without("packageextractsize"), 0644, 7, "Fail to get package size"},
        {"no index database size", without("indexdbextractsize"), 0644, 7, "Fail to get indexdb size"},
        {"no image archive size", without("vexahdpackimgextractsize"), 0644, 7, "Fail to get vexahdpack size"},
        {"build number zero", "buildnumber=\"0\"\n" + full, 0644, 7,
         "bad buildnumber or version of patch in [/volume1/upd@te/VERSION]: 0, 5, 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile("/volume1/upd@te/VERSION", c.content);
        // Set on every pass, so the case after the 0044 one is back at 0644 and fails only for its
        // own reason.
        chmod("/volume1/upd@te/VERSION", c.mode);
        const size_t before = vxt::SandboxSyslogLines().size();
        UPDT_PATCH_VERSION v {};
        int err = 0;
        EXPECT_EQ(UPDTGetPatchVersion("/volume1/upd@te", &v, &err), -1);
        EXPECT_EQ(err, c.code);
        const std::vector<std::string> logged = LoggedSince(before);
        if (c.logged != nullptr) {
            EXPECT_TRUE(EndsWithAny(logged, c.logged)) << testing::PrintToString(logged);
        } else {
            // The log must gain no line at all, not just none from updater_util.cpp.
            EXPECT_TRUE(logged.empty());
        }
    }
}
