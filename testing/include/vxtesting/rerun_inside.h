#pragma once
// Runs the body of the current test inside a prepared appliance.
//
// Outside, RerunInsideAppliance prepares a fresh appliance with `setup`, runs this
// test program there filtered to the current test, expects it to pass and returns
// the run's result (for checks of the captured syslog). Inside, it returns nullopt
// and the caller goes on with the test body:
//
//   const auto outer = vxt::RerunInsideAppliance([](vxt::Appliance &app) { app.AddVolume("/volume1"); });
//   if (outer) return;
//   ... the body, run as root inside the appliance ...
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "vxtesting/appliance.h"

namespace vxt {

// Inside the appliance this file holds the name of the test to run; the host never has it.
inline constexpr const char *kInsideMarker = "/etc/vxt-inside-test";

inline std::optional<RunResult> RerunInsideAppliance(const std::function<void(Appliance &)> &setup)
{
    const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::ifstream marker(kInsideMarker);
    if (marker) {
        std::stringstream text;
        text << marker.rdbuf();
        if (text.str() == name) return std::nullopt;
    }

    RunResult result{};
    [&] {
        VXT_REQUIRE_ROOT();
        char self[4096];
        const ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
        ASSERT_GT(len, 0) << "readlink /proc/self/exe";
        self[len] = '\0';
        Appliance app;
        setup(app);
        app.WriteFile(kInsideMarker, name);
        result = app.Run({self, "--gtest_filter=" + name, "--gtest_brief=1"});
        EXPECT_EQ(result.status, 0) << "inside the appliance:\n" << result.out << result.err;
    }();
    return result;
}

}  // namespace vxt
