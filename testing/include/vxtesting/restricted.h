#pragma once
// Runs part of a test under a restriction of the kernel: a seccomp filter of seccomp-run
// (tools/seccomp_run.cpp), installed by a program of the build machine before the test program
// starts again, so that it holds under a user-mode emulator as well.
//
//   TEST(Hook, DISABLED_WalkWithoutChildren) { vxt::ReportRestricted(UPDTHookRunTable(...)); }
//   TEST(Hook, HardPreHookWithoutAChild)
//   {
//       EXPECT_EQ(vxt::RunTestRestricted("no-children", "Hook.DISABLED_WalkWithoutChildren"), -1);
//   }
#include <string>
#include <string_view>
#include <vector>

namespace vxt {

// Runs the disabled test `innerTest` ("Suite.DISABLED_Name") of this test program in a process of
// its own under `restriction` ("no-children", "refuse-exchange=ERRNO"), with `env` ("K=V") added
// to its environment, and returns what the inner test reported. When the process ends without a
// report, the calling test fails (showing the process's outputs) and the result is -1000.
int RunTestRestricted(std::string_view restriction, std::string_view innerTest,
                      const std::vector<std::string>& env = {});

// In the inner test: reports result to RunTestRestricted and ends the process at once, without
// the test's teardown or exit handlers (the restriction may forbid what they need).
[[noreturn]] void ReportRestricted(int result);

}  // namespace vxt
