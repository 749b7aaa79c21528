// Parts of tests run under a seccomp filter installed before the test program starts again.
#include "vxtesting/restricted.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "internal.h"
#include "vlibc/scoped.h"

namespace vxt {

namespace {
constexpr std::string_view kReport = "vxt-restricted-result ";
}  // namespace

int RunTestRestricted(std::string_view restriction, std::string_view innerTest, const std::vector<std::string>& env)
{
    // The program starts again from this descriptor: inside the sandbox the name that
    // /proc/self/exe shows may lie outside its root.
    const vlibc::UniqueFd self(open("/proc/self/exe", O_RDONLY));
    if (self.get() < 0)
        detail::ThrowErrno("open /proc/self/exe", errno);
    const detail::ProcessResult p = detail::RunProcess(
        {VXT_SECCOMP_RUN, std::string(restriction), "--", "/proc/self/fd/" + std::to_string(self.get()),
         "--gtest_filter=" + std::string(innerTest), "--gtest_also_run_disabled_tests", "--gtest_brief=1"},
        {}, env);
    const size_t at = p.out.rfind(kReport);
    if (at != std::string::npos) {
        const char* first = p.out.data() + at + kReport.size();
        int result = 0;
        const auto [end, ec] = std::from_chars(first, p.out.data() + p.out.size(), result);
        if (ec == std::errc() && end != first && *end == '\n')
            return result;
    }
    ADD_FAILURE() << innerTest << " under " << restriction << " ended with status " << p.status
                  << " and no result:\n"
                  << p.out << p.err;
    return -1000;
}

void ReportRestricted(int result)
{
    std::printf("%.*s%d\n", static_cast<int>(kReport.size()), kReport.data(), result);
    std::fflush(stdout);
    _exit(0);
}

}  // namespace vxt
