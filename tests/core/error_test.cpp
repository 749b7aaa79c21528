#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "vlibc/error.h"

// The record is process-wide, so the untouched state is checked first and once.
TEST(LastError, StartsEmptyAndKeepsTheLastFailure)
{
    EXPECT_EQ(VLIBCErrorCodeGet(), 0);
    EXPECT_EQ(VLIBCErrorFileGet(), nullptr);
    EXPECT_EQ(VLIBCErrorLineGet(), 0);
    // The reporting form names no file yet, rather than passing null to "%s".
    char szBefore[64];
    snprintf(szBefore, sizeof szBefore, VLIBC_ERROR_FMT, VLIBC_ERROR_ARGS);
    EXPECT_STREQ(szBefore, "[0x0000 :0]");

    VLIBCErrorSet(VLIBC_ERR_BAD_PARAMETER, "a.cpp", 10);
    VLIBC_ERROR_SET(VLIBC_ERR_LIST_TOO_LONG);
    const int line = __LINE__ - 1;
    EXPECT_EQ(VLIBCErrorCodeGet(), 0xBF00);
    EXPECT_STREQ(VLIBCErrorFileGet(), "error_test.cpp");
    EXPECT_EQ(VLIBCErrorLineGet(), line);
}

TEST(LastError, PrintFormKeepsFourUpperCaseDigits)
{
    for (auto [code, text] : {std::pair{VLIBC_ERR_BAD_PARAMETER, "[0x0D00 f.cpp:7]"},
                              std::pair{VLIBC_ERR_LIST_TOO_LONG, "[0xBF00 f.cpp:7]"}}) {
        VLIBCErrorSet(code, "f.cpp", 7);
        char buf[64];
        snprintf(buf, sizeof buf, VLIBC_ERROR_FMT, VLIBC_ERROR_ARGS);
        EXPECT_EQ(std::string(buf), text);
    }
}
