// Key-value files when memory runs out: this program replaces malloc and realloc so that a test
// can fail one chosen allocation, and checks that the failure fails the call instead of passing
// a line over.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vxtesting/test_data.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" void *__interceptor_malloc(size_t size);
extern "C" void *__interceptor_realloc(void *ptr, size_t size);
#define NEXT_MALLOC __interceptor_malloc
#define NEXT_REALLOC __interceptor_realloc
#else
extern "C" void *__libc_malloc(size_t size);
extern "C" void *__libc_realloc(void *ptr, size_t size);
#define NEXT_MALLOC __libc_malloc
#define NEXT_REALLOC __libc_realloc
#endif

// Runs before the sanitizers are set up, so it must not be instrumented.
#define NOT_INSTRUMENTED __attribute__((no_sanitize("address", "undefined")))

namespace {

enum class Call { Malloc, Realloc };

// The armed fault: the nth call of one kind asking for exactly this many bytes fails.
Call gFaultCall = Call::Malloc;
size_t gFaultSize = 0;
int gFaultCountdown = 0;
int gFaultsFired = 0;

NOT_INSTRUMENTED bool FailThisCall(Call call, size_t size)
{
    if (gFaultCountdown == 0 || call != gFaultCall || size != gFaultSize || --gFaultCountdown != 0) {
        return false;
    }
    ++gFaultsFired;
    errno = ENOMEM;
    return true;
}

} // namespace

extern "C" NOT_INSTRUMENTED void *malloc(size_t size)
{
    return FailThisCall(Call::Malloc, size) ? nullptr : NEXT_MALLOC(size);
}

extern "C" NOT_INSTRUMENTED void *realloc(void *ptr, size_t size)
{
    return FailThisCall(Call::Realloc, size) ? nullptr : NEXT_REALLOC(ptr, size);
}

namespace fs = std::filesystem;

namespace {

// The key's line is 1000 bytes with its line feed, so the allocations made for it (the reader's
// line buffer growing to it, its copy, the matcher's key buffer) are the only ones of 1001 bytes.
const std::string kLongValue(1000 - std::string("key=\n").size(), 'v');
constexpr size_t kLineAllocation = 1001;

struct Fault {
    const char *name;
    Call call;
    int nth;
};

const Fault kFaults[] = {
    {"line buffer cannot grow", Call::Realloc, 1},
    {"copy of the line", Call::Malloc, 1},
    {"matcher's key buffer", Call::Malloc, 2},
};

class KeyValueAllocationFailure : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = (dir / "file.conf").string();
    }
    void TearDown() override
    {
        gFaultCountdown = 0;
    }
    void Write(const std::string &text) const { std::ofstream(path, std::ios::binary) << text; }
    std::string Read() const
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static void Arm(const Fault &fault)
    {
        gFaultCall = fault.call;
        gFaultSize = kLineAllocation;
        gFaultsFired = 0;
        VLIBCErrorSet(0, nullptr, 0);
        gFaultCountdown = fault.nth;
    }

    vxt::TempDir dir{"kvalloc"};
    std::string path;
};

TEST_F(KeyValueAllocationFailure, SetterFailsAndLeavesTheFileAsItWas)
{
    const std::string text = "a=1\nkey=" + kLongValue + "\nz=2\n";
    for (const Fault &fault : kFaults) {
        SCOPED_TRACE(fault.name);
        Write(text);
        Arm(fault);
        const int result = VLIBCFileSetKeyValue(path.c_str(), "key", "new", nullptr);
        gFaultCountdown = 0;
        ASSERT_EQ(gFaultsFired, 1) << "the fault did not fire";
        EXPECT_EQ(result, -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_OUT_OF_MEMORY);
        EXPECT_EQ(Read(), text);
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "temporary left";
    }
    // Nothing armed: the same call succeeds.
    Write(text);
    EXPECT_EQ(VLIBCFileSetKeyValue(path.c_str(), "key", "new", nullptr), 1);
    EXPECT_EQ(Read(), "a=1\nkey=new\nz=2\n");
}

TEST_F(KeyValueAllocationFailure, ReaderFailsInsteadOfAnsweringWithALaterLine)
{
    Write("key=" + kLongValue + "\nkey=later\n");
    for (const Fault &fault : kFaults) {
        SCOPED_TRACE(fault.name);
        char value[2048] = "untouched";
        Arm(fault);
        const int result = VLIBCFileGetKeyValue(path.c_str(), "key", value, sizeof value, 0);
        gFaultCountdown = 0;
        ASSERT_EQ(gFaultsFired, 1) << "the fault did not fire";
        EXPECT_EQ(result, -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_OUT_OF_MEMORY);
        EXPECT_STREQ(value, "untouched");
    }
    char value[2048] = "";
    EXPECT_EQ(VLIBCFileGetKeyValue(path.c_str(), "key", value, sizeof value, 0), static_cast<int>(kLongValue.size()) + 1);
    EXPECT_EQ(value, kLongValue);
}

} // namespace
