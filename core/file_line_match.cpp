// Matches a text against a pattern: anywhere, at the start or at the end (before the last line feed).
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/unicode.h"

namespace {

// A copy of the text, or its upper-case form; null when the conversion failed.
std::unique_ptr<char[]> Prepare(const char *szSource, bool upper, bool &failed)
{
    const size_t size = strlen(szSource) + 1;
    std::unique_ptr<char[]> copy(new (std::nothrow) char[size]);
    if (!copy) {
        VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        failed = true;
        return nullptr;
    }
    if (!upper) {
        memcpy(copy.get(), szSource, size);
        return copy;
    }
    copy[0] = '\0';
    // The converter takes an int size, so a longer text is refused rather than cut.
    if (size > static_cast<size_t>(INT32_MAX) ||
        VLIBCUnicodeUTF8StrUpper(szSource, copy.get(), static_cast<int>(size)) == -1) {
        failed = true;
        return nullptr;
    }
    return copy;
}

}  // namespace

// Returns 1 on a match and 0 otherwise; bad parameters, comment lines and a failed copy or
// conversion all give 0.
int VLIBCFileLineMatch(const char *szText, const char *szPattern, unsigned flags)
{
    if (szText == nullptr || szPattern == nullptr || (flags & VLIBC_FLAGS_INVALID_BIT) != 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    // A text starting with '#' or ';' is a comment and never matches, whatever the pattern.
    if (szText[0] == '#' || szText[0] == ';') {
        return 0;
    }
    // With NOCASE both sides are upper-cased first, so "abc" matches "ABC".
    const bool upper = (flags & VLIBC_LINE_MATCH_NOCASE) != 0;
    bool failed = false;
    auto text = Prepare(szText, upper, failed);
    if (failed) {
        return 0;
    }
    auto pattern = Prepare(szPattern, upper, failed);
    if (failed) {
        return 0;
    }

    // An empty pattern matches any text that is not a comment, in every mode.
    const std::string_view t(text.get());
    const std::string_view p(pattern.get());
    // PREFIX takes precedence when SUFFIX is also set; with neither flag the pattern may stand
    // anywhere.
    if (flags & VLIBC_LINE_MATCH_PREFIX) {
        return t.starts_with(p) ? 1 : 0;
    }
    if (flags & VLIBC_LINE_MATCH_SUFFIX) {
        // Without a line feed rfind gives npos and the whole text is kept. For "a.conf\n" and
        // ".conf" the end is tested before the feed.
        const size_t end = t.rfind('\n');
        return t.substr(0, end).ends_with(p) ? 1 : 0;
    }
    return t.find(p) != std::string_view::npos ? 1 : 0;
}
