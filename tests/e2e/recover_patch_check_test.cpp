// updater -a ROOT: the recover patch "ROOT/.vexa/patch" checked against its own list.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "vxtesting/appliance.h"
#include "vxtesting/cksum_list.h"
#include "vxtesting/test_data.h"

namespace fs = std::filesystem;

namespace {

// The recover patch under the root "/tmpRoot" that is passed with "-a".
constexpr char kPatch[] = "/tmpRoot/.vexa/patch";

// A recover patch as the upgrade leaves it: the patch's own files and their lines.
void MakeRecoverPatch(vxt::Appliance &app)
{
    // Installed before the patch is made, as in the missing-patch test too.
    app.InstallProgram(VXT_CKSUM_STANDIN, "/usr/bin/cksum");
    app.MakeDir(kPatch);
    app.WriteFile(std::string(kPatch) + "/VERSION", "majorversion=\"6\"\nbuildnumber=\"7321\"\n");
    app.WriteFile(std::string(kPatch) + "/zImage", vxt::PatternBytes(40000, 1));
    app.WriteFile(std::string(kPatch) + "/rd.bin", vxt::PatternBytes(70001, 2));
    app.WriteFile(std::string(kPatch) + "/updater", vxt::PatternBytes(5000, 3), 0755);
    // The leading slash is stripped because joining an absolute path with std::filesystem would
    // replace Upper() instead of going under it.
    const fs::path dir = app.Upper() / std::string(kPatch).substr(1);
    std::vector<vxt::CksumLine> lines;
    // One line for each of the four files, the updater included.
    for (const char *name : {"VERSION", "zImage", "rd.bin", "updater"})
        lines.push_back(vxt::CksumLineMake(dir, name));
    vxt::CksumListWrite(dir, lines, false);
}

} // namespace

TEST(RecoverPatchCheck, GoodPatchPasses)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance app;
    MakeRecoverPatch(app);
    vxt::RunResult result = app.RunUpdater({"-a", "/tmpRoot"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_FALSE(vxt::AnyLineHas(result.syslog, "fail to verify recover patch"));
    // The temporary checksum file is gone after a passing check.
    EXPECT_FALSE(app.Exists("/tmp/cksum.tmp"));
}

TEST(RecoverPatchCheck, OneChangedByteFails)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance app;
    MakeRecoverPatch(app);
    std::string rd = app.ReadFile(std::string(kPatch) + "/rd.bin");
    // Flips one bit of the middle byte after the list was written, so rd.bin no longer matches its
    // line.
    rd[rd.size() / 2] = static_cast<char>(rd[rd.size() / 2] ^ 0x40);
    app.WriteFile(std::string(kPatch) + "/rd.bin", rd);

    vxt::RunResult result = app.RunUpdater({"-a", "/tmpRoot"});
    // Exit 255 on failure, and the temporary file is still removed.
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(vxt::AnyLineHas(result.syslog, "VEXABootVerifyPatch("));
    EXPECT_TRUE(vxt::AnyLineHas(result.syslog, "fail to copy checksum file."));
    EXPECT_TRUE(vxt::AnyLineHas(result.syslog, "fail to verify recover patch at /tmpRoot/.vexa/patch"));
    EXPECT_FALSE(app.Exists("/tmp/cksum.tmp"));
}

TEST(RecoverPatchCheck, MissingRecoverPatchFails)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance app;
    app.InstallProgram(VXT_CKSUM_STANDIN, "/usr/bin/cksum");
    // No patch directory at all gives the same failure and status.
    vxt::RunResult result = app.RunUpdater({"-a", "/tmpRoot"});
    EXPECT_EQ(result.status, 255);
    EXPECT_TRUE(vxt::AnyLineHas(result.syslog, "fail to verify recover patch at /tmpRoot/.vexa/patch"));
}
