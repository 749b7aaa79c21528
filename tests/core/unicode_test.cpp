/*
 * Exercises the library's Unicode operations: UTF-8 and UTF-16 upper-casing, case-insensitive
 * UTF-8 comparison and the process-wide collator. Each test checks both the results and the code
 * VLIBCErrorCodeGet reports after a failure. Error cases reset that code with VLIBCErrorSet(0,
 * nullptr, 0) first, so a code left by an earlier call cannot satisfy the check. Checks that need
 * a process in which ICU and the collator are still untouched are DISABLED_ tests, each started by
 * a twin test through RunAlone in a fresh run of this binary.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unicode/uvernum.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vlibc/error.h"
#include "vlibc/unicode.h"
#include "vxtesting/test_data.h"

namespace {

// A heap buffer as the growable-buffer operation expects (malloc, may be realloc'ed).
UChar *UnitsOf(const std::u16string &text, size_t capacity)
{
    // Every unit starts as '#', so any unit the operation leaves untouched shows up, including a
    // missing terminator; at most capacity units of text are copied.
    auto *p = static_cast<UChar *>(malloc(capacity * sizeof(UChar)));
    std::fill_n(p, capacity, u'#');
    memcpy(p, text.data(), std::min(capacity, text.size()) * sizeof(UChar));
    return p;
}

bool MapsHold(const std::string &library)
{
    // The mapping list is read whole and searched as plain text, so a library matches under any
    // versioned file name.
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    return text.str().find(library) != std::string::npos;
}

// Runs one of the disabled tests below in a fresh process of this program, so that nothing an
// earlier test of this process loaded is mapped there, with `szLibraryPath` as its library path
// when given. The run must pass and must have run that test: a filter that matches nothing
// passes too.
void RunAlone(const char *szTest, const char *szLibraryPath = nullptr)
{
    const std::string filter = std::string("--gtest_filter=Unicode.") + szTest;
    int rgPipe[2];
    ASSERT_EQ(pipe(rgPipe), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Both output streams of the child go into the pipe; 126 marks a failed redirect and 127 a
        // failed exec.
        if (dup2(rgPipe[1], STDOUT_FILENO) < 0 || dup2(rgPipe[1], STDERR_FILENO) < 0) {
            _exit(126);
        }
        close(rgPipe[0]);
        close(rgPipe[1]);
        if (szLibraryPath) {
            setenv("LD_LIBRARY_PATH", szLibraryPath, 1);
        }
        // The flag makes gtest run a DISABLED_ test that the filter names.
        execl("/proc/self/exe", "unicode_test", "--gtest_also_run_disabled_tests", filter.c_str(),
              static_cast<char *>(nullptr));
        _exit(127);
    }
    // The parent's write end must be closed, or read would never see end of file and the loop
    // would wait forever.
    close(rgPipe[1]);
    std::string out;
    char rgBuffer[4096];
    ssize_t n;
    // Reads to end of file and retries reads that a signal interrupted; any other error ends the
    // helper through the assertion.
    while ((n = read(rgPipe[0], rgBuffer, sizeof rgBuffer)) != 0) {
        if (n < 0) {
            ASSERT_EQ(errno, EINTR) << "read from the test run";
            continue;
        }
        out.append(rgBuffer, static_cast<size_t>(n));
    }
    close(rgPipe[0]);
    int status = 0;
    // The child is reaped only once the pipe is drained, so a child that writes more than the pipe
    // holds is never stuck.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("[       OK ] Unicode." + std::string(szTest)), std::string::npos) << out;
}

}  // namespace

TEST(Unicode, UTF8StrUpperTable)
{
    struct Case {
        const char *name;
        const char *source;
        const char *upper;
    };
    const Case cases[] = {
        {"ascii", "abc-Xyz 09", "ABC-XYZ 09"},
        {"already upper", "ABC", "ABC"},
        {"umlauts", "grüße", "GRÜSSE"},
        {"sharp s grows", "straße", "STRASSE"},
        {"ligature grows", "\xEF\xAC\x83", "FFI"},  // U+FB03
        // U+0390 upper-cases to three code points, exactly filling the working buffer.
        {"greek iota with dialytika and tonos", "\xCE\x90", "\xCE\x99\xCC\x88\xCC\x81"},
        {"cyrillic", "привет", "ПРИВЕТ"},
        {"four-byte sequence kept", "a\xF0\x9F\x98\x80", "A\xF0\x9F\x98\x80"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int length = static_cast<int>(strlen(c.upper));
        // With no destination and size 0 the call only measures. It returns the byte length of the
        // upper form without its terminator: 7 for straße, whose ß grows to SS.
        EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(c.source, nullptr, 0), length);

        std::vector<char> roomy(static_cast<size_t>(length) + 8, '#');
        EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(c.source, roomy.data(), static_cast<int>(roomy.size())), length);
        EXPECT_STREQ(roomy.data(), c.upper);

        // The form with its terminator exactly fits, and one byte less does not.
        std::vector<char> exact(static_cast<size_t>(length) + 1, '#');
        EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(c.source, exact.data(), length + 1), length);
        EXPECT_STREQ(exact.data(), c.upper);
        std::vector<char> tooSmall(static_cast<size_t>(length), '#');
        // Size equal to the length leaves no room for the terminator: the needed length is still
        // returned, and the buffer holds an empty string.
        EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(c.source, tooSmall.data(), length), length);
        EXPECT_EQ(tooSmall[0], '\0');
    }
}

TEST(Unicode, UTF8StrUpperOfTheEmptyText)
{
    char buffer[4] = "xyz";
    // The empty text has length 0; with a buffer, only the terminator is written over xyz.
    EXPECT_EQ(VLIBCUnicodeUTF8StrUpper("", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(VLIBCUnicodeUTF8StrUpper("", nullptr, 0), 0);
}

TEST(Unicode, FailuresAndTheirCodes)
{
    char buffer[16];
    struct Case {
        const char *name;
        const char *source;
        char *destination;
        int size;
        int code;
    };
    const Case cases[] = {
        {"lone continuation byte", "a\x80", buffer, 16, VLIBC_ERR_UNICODE},
        {"truncated sequence", "\xC3", buffer, 16, VLIBC_ERR_UNICODE},
        {"encoded surrogate", "\xED\xA0\x80", buffer, 16, VLIBC_ERR_UNICODE},
        {"null source", nullptr, buffer, 16, VLIBC_ERR_BAD_PARAMETER},
        {"negative size", "a", buffer, -1, VLIBC_ERR_BAD_PARAMETER},
        {"null destination with a size", "a", nullptr, 16, VLIBC_ERR_BAD_PARAMETER},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VLIBCErrorSet(0, nullptr, 0);
        EXPECT_EQ(VLIBCUnicodeUTF8StrUpper(c.source, c.destination, c.size), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), c.code);
    }

    VLIBCErrorSet(0, nullptr, 0);
    // Failures of the comparison return -2, since -1 is one of its ordinary results.
    EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp("a\x80", "a"), -2);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_UNICODE);
    // The code is not reset before this call, so only its return value is checked.
    EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp("a", "\xC3"), -2);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp(nullptr, "a"), -2);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
}

TEST(Unicode, UTF16StrUpperGrowsTheCallersBufferOnce)
{
    struct Case {
        const char *name;
        std::u16string source;
        size_t capacity;
        std::u16string upper;
    };
    const Case cases[] = {
        {"roomy", u"abc", 16, u"ABC"},
        {"too small", u"straße", 2, u"STRASSE"},
        // Without room for the terminator the result is grown, never left open.
        {"exactly the form's length", u"straße", 7, u"STRASSE"},
        {"exactly with terminator", u"straße", 8, u"STRASSE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        UChar *pSource = UnitsOf(c.source + u'\0', c.source.size() + 1);
        UChar *pBuffer = UnitsOf(u"", c.capacity);
        // The buffer is passed by address because the operation may replace it with a larger
        // allocation. The result counts UTF-16 units without the terminator, 7 for STRASSE, so
        // capacity 7 must grow while 8 already fits.
        EXPECT_EQ(VLIBCUnicodeUTF16StrUpper(pSource, &pBuffer, static_cast<int>(c.capacity)),
                  static_cast<int>(c.upper.size()));
        EXPECT_EQ(std::u16string(pBuffer), c.upper);
        free(pBuffer);
        free(pSource);
    }

    UChar *pBuffer = UnitsOf(u"", 4);
    VLIBCErrorSet(0, nullptr, 0);
    // No reset separates these three calls, so the one code check after them covers only the last,
    // a zero capacity.
    EXPECT_EQ(VLIBCUnicodeUTF16StrUpper(nullptr, &pBuffer, 4), -1);
    EXPECT_EQ(VLIBCUnicodeUTF16StrUpper(u"a", nullptr, 4), -1);
    EXPECT_EQ(VLIBCUnicodeUTF16StrUpper(u"a", &pBuffer, 0), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    free(pBuffer);
}

TEST(Unicode, CaseCmpTable)
{
    struct Case {
        const char *first;
        const char *second;
        int result;
    };
    // Ä sorts between a and b, unlike byte order, where its lead byte comes after b. item10
    // sorting before ITEM9 shows that digits are not compared as numbers.
    const Case cases[] = {
        {"abc", "ABC", 0},       {"a", "B", -1},         {"b", "A", 1},         {"straße", "STRASSE", 0},
        {"Grüße", "GRÜSSE", 0},  {"", "", 0},            {"", "a", -1},         {"a", "", 1},
        {"a", "Ä", -1},          {"Ä", "b", -1},         {"item10", "ITEM9", -1},
    };
    for (const Case &c : cases) {
        // Checking each pair swapped requires results of exactly -1, 0 or 1.
        SCOPED_TRACE(std::string(c.first) + " vs " + c.second);
        EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp(c.first, c.second), c.result);
        EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp(c.second, c.first), -c.result);
    }
}

TEST(Unicode, TheCollatorIsOpenedOnceForTheProcess)
{
    // One collator serves the whole process: neither a comparison in between nor a second call
    // replaces it.
    UCollator *pFirst = VLIBCUnicodeOpenCollator();
    ASSERT_NE(pFirst, nullptr);
    EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp("x", "X"), 0);
    EXPECT_EQ(VLIBCUnicodeOpenCollator(), pFirst);
}

// Run by the test below in a process of its own, where no collator is open yet.
TEST(Unicode, DISABLED_ThreadsAskingFirstTogetherGetOneCollator)
{
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::vector<UCollator *> got(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // Each thread counts itself in and spins until all eight have, so the first calls to
        // VLIBCUnicodeOpenCollator come as close together as the scheduler allows.
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            got[static_cast<size_t>(i)] = VLIBCUnicodeOpenCollator();
        });
    }
    for (std::thread &t : threads) {
        t.join();
    }
    ASSERT_NE(got[0], nullptr);
    for (UCollator *p : got) {
        EXPECT_EQ(p, got[0]);
    }
    EXPECT_EQ(VLIBCUnicodeOpenCollator(), got[0]);
}

TEST(Unicode, ThreadsAskingFirstTogetherGetOneCollator)
{
    RunAlone("DISABLED_ThreadsAskingFirstTogetherGetOneCollator");
}

// Run by the test below in a process of its own.
TEST(Unicode, DISABLED_LoadsICUOnFirstUse)
{
    EXPECT_FALSE(MapsHold("libicuuc") || MapsHold("libicui18n")) << "loaded at start-up";
    EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp("grüße", "GRÜSSE"), 0) << "comparison failed";
    EXPECT_TRUE(MapsHold("libicuuc") && MapsHold("libicui18n")) << "not loaded by the comparison";
}

// ICU is loaded by the first operation that needs it, not when the program starts.
TEST(Unicode, ICUIsLoadedOnFirstUse)
{
    RunAlone("DISABLED_LoadsICUOnFirstUse");
}

// Run by the test below in a process whose library path offers a broken ICU.
TEST(Unicode, DISABLED_WithoutICU)
{
    char szUpper[16] = "x";
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCUnicodeUTF8StrUpper("abc", szUpper, sizeof szUpper), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_UNICODE);
    UChar *pBuffer = UnitsOf(u"", 4);
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VLIBCUnicodeUTF16StrUpper(u"abc", &pBuffer, 4), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_UNICODE);
    free(pBuffer);
    VLIBCErrorSet(0, nullptr, 0);
    // The collator reports VLIBC_ERR_OPEN, unlike the upper-casing calls, which report
    // VLIBC_ERR_UNICODE.
    EXPECT_EQ(VLIBCUnicodeOpenCollator(), nullptr);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_OPEN);
    EXPECT_EQ(VLIBCUnicodeUTF8StrCaseCmp("a", "A"), -2);
}

TEST(Unicode, WithoutICUEveryOperationFailsWithItsCode)
{
    const vxt::TempDir dir("unicode-test");
    // The file is named like the ICU common library of the major version this test was built
    // against, and RunAlone makes its directory the child's whole LD_LIBRARY_PATH.
    std::ofstream(dir / ("libicuuc.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM))) << "not a library\n";
    RunAlone("DISABLED_WithoutICU", dir.c_str());
}
