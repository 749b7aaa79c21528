// The real updater's -k pre and -k post in a throwaway appliance: the hooks of this release all
// succeed, so both end with 0 and leave the appliance's status files alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vxtesting/appliance.h"
#include "vxtesting/test_data.h"

namespace {

}  // namespace

TEST(Hooks, PreAndPostEndWithZero)
{
    VXT_REQUIRE_ROOT();
    // versionFile chooses between writing /etc.defaults/VERSION and removing it; buildLogged is
    // the expected presence of the build-number failure line, set exactly when versionFile is
    // false.
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool versionFile;
        bool buildLogged;
    };
    const Case cases[] = {
        {"pre", {"-k", "pre"}, true, false},
        {"post", {"-k", "post"}, true, false},
        {"pre and post: the pre-hooks run", {"-k", "post", "-k", "pre"}, true, false},
        {"pre without a readable build", {"-k", "pre"}, false, true},
        {"post without a readable build", {"-k", "post"}, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh appliance, so a removed VERSION or a leftover status file cannot
        // carry into the next case.
        vxt::Appliance app;
        app.SetCapability("unique", "vexa_armada_x18");
        if (c.versionFile) {
            app.SetVersionFile("/etc.defaults/VERSION", {{"majorversion", "6"}, {"buildnumber", "7321"}});
        } else {
            // Without VERSION the build number cannot be read, yet the case still expects status
            // 0.
            app.Remove("/etc.defaults/VERSION");
        }
        const vxt::RunResult r = app.RunUpdater(c.args);
        EXPECT_EQ(r.status, 0);
        // Checks both ways: the line must appear when VERSION is missing and must be absent when
        // it exists.
        EXPECT_EQ(vxt::AnyLineHas(r.syslog, " Failed to get buildnum from /etc.defaults/VERSION"), c.buildLogged);
        EXPECT_FALSE(vxt::AnyLineHas(r.syslog, "failed to execute action"));
        EXPECT_FALSE(vxt::AnyLineHas(r.syslog, "interruptted"));
        EXPECT_FALSE(app.Exists("/tmp/update.progress"));
        EXPECT_FALSE(app.Exists("/tmp/update.message"));
        EXPECT_FALSE(app.Exists("/tmp/customized_reason"));
    }
}
