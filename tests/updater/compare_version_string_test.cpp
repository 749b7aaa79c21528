// Order of dotted version texts.
#include <gtest/gtest.h>

#include "analyze.h"

namespace {

// The result is the expected sign of UPDTCompareVersionString(a, b): -1, 0 or 1.
struct Case {
    const char *name;
    const char *a;
    const char *b;
    int result;
};

// The last pair differs only in its 33rd character, so it must compare equal once the first 31
// characters are compared.
const Case kCases[] = {
    {"ShorterIsEarlier", "6.0", "6.0.1", -1},
    {"LongerIsLater", "6.0.1", "6.0", 1},
    {"TrailingDotIsEqual", "5.2", "5.2.", 0},
    {"TrailingDotOnTheLeft", "5.2.", "5.2", 0},
    {"Equal", "6.2.1", "6.2.1", 0},
    {"RcAfterBeta", "6.0.rc", "6.0.beta", 1},
    {"BetaAfterAlpha", "6.0.beta", "6.0.alpha", 1},
    {"NamesIgnoreCase", "6.0.RC", "6.0.rc", 0},
    {"AlphaBeforeZero", "6.0.alpha", "6.0.0", -1},
    {"RcAfterRelease", "6.0.rc", "6.0", 1},
    {"NumbersNotText", "6.2", "6.10", -1},
    {"EmptyBeforeAnything", "", "1", -1},
    {"AnythingAfterEmpty", "1", "", 1},
    {"BothEmpty", "", "", 0},
    {"DotThenMore", "5.", "5.1", -1},
    {"NegativeNumber", "-1", "0", -1},
    {"WordWeighsZero", "6.x", "6.0", 0},
    // Only the first 31 characters count.
    {"BeyondThirtyOneCharacters", "1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.9", "1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.1.2", 0},
};

class CompareVersionString : public testing::TestWithParam<Case> {};

TEST_P(CompareVersionString, Orders)
{
    const Case &c = GetParam();
    EXPECT_EQ(UPDTCompareVersionString(c.a, c.b), c.result);
}

// The test name comes from Case::name, so every name in the table must be unique and a valid test
// identifier.
INSTANTIATE_TEST_SUITE_P(Texts, CompareVersionString, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

// A null on either side compares equal to anything, rather than ordering before it.
TEST(CompareVersionStringNull, EitherNullIsEqual)
{
    EXPECT_EQ(UPDTCompareVersionString(nullptr, "1"), 0);
    EXPECT_EQ(UPDTCompareVersionString("1", nullptr), 0);
    EXPECT_EQ(UPDTCompareVersionString(nullptr, nullptr), 0);
}

}  // namespace
