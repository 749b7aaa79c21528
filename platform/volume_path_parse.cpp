// The appliance's volume paths: /volume1, /volumeX2, /volumeUSB1/usbshare1-2, ...

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "vexa/fs.h"
#include "vlibc/error.h"
#include "vlibc/log.h"

namespace {

// A decimal number as %d reads it: leading white space, an optional sign, at least
// one digit. A number outside the range of int is no number (never wrapped).
bool ScanInt(std::string_view &rest, int &value)
{
    // The scan works on a copy, so rest moves forward only when a whole number was read.
    std::string_view s = rest;
    while (!s.empty() && isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || isdigit(static_cast<unsigned char>(s.front())) == 0) return false;
    // The bound is 2147483648 for a negative number and 2147483647 otherwise. So "-2147483648" is
    // read, while "2147483648" fails.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    long long magnitude = 0;
    while (!s.empty() && isdigit(static_cast<unsigned char>(s.front())) != 0) {
        magnitude = magnitude * 10 + (s.front() - '0');
        // Checking after every digit keeps magnitude below eleven times the limit, well inside
        // long long.
        if (magnitude > limit) return false;
        s.remove_prefix(1);
    }
    // Negating in long long first lets -2147483648 reach int without overflow.
    value = static_cast<int>(negative ? -magnitude : magnitude);
    rest = s;
    return true;
}

bool ScanLiteral(std::string_view &rest, std::string_view literal)
{
    // On a mismatch rest is left unchanged, so the caller can try another pattern.
    if (!rest.starts_with(literal)) return false;
    rest.remove_prefix(literal.size());
    return true;
}

// One path component: at least one character, up to the next "/" or the end.
bool ScanComponent(std::string_view &rest, std::string_view &component)
{
    // With no "/" left, find gives npos and substr takes the rest of the text.
    const size_t end = rest.find('/');
    component = rest.substr(0, end);
    if (component.empty()) return false;
    rest.remove_prefix(component.size());
    return true;
}

// Writes the root; a root that does not fit the record is a failure, never cut.
template <typename... Args>
int WriteRoot(VEXA_VOLUME_ROOT *pRoot, int type, const char *szFormat, Args... args)
{
    // Formatting into a local buffer leaves pRoot untouched when the root does not fit.
    char szRoot[sizeof(pRoot->szRoot)];
    const int len = snprintf(szRoot, sizeof(szRoot), szFormat, args...);
    if (len < 0 || static_cast<size_t>(len) >= sizeof(szRoot)) {
        VLIBC_ERROR_SET(VLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    // len excludes the terminator, hence the + 1.
    memcpy(pRoot->szRoot, szRoot, static_cast<size_t>(len) + 1);
    pRoot->type = type;
    return 0;
}

// One recognised volume prefix, with the type it reports.
struct PrefixRow {
    std::string_view prefix;
    int32_t type;
    bool digitsOnly;  // the text up to the next "/" must be decimal digits
};
// Longer prefixes first: "/volume" would admit every one of them.
constexpr PrefixRow kPrefixes[] = {
    {"/volumeX", VEXA_VOLUME_TYPE_X, true},        {"/volumeUSB", VEXA_VOLUME_TYPE_USB, false},
    {"/volumeSATA", VEXA_VOLUME_TYPE_SATA, false}, {"/volumeGluster", VEXA_VOLUME_TYPE_GLUSTER, false},
    {"/volume", VEXA_VOLUME_TYPE_INTERNAL, true},
};

}  // namespace

// Returns 1 with the volume number and type for a recognised prefix, 0 with a debug log and pInfo
// untouched for any other path, and -1 on a null argument. For example, "/volumeUSB1/usbshare1-2"
// matches "/volumeUSB", strtol reads 1, and the result is volume 1 of the USB type.
int VEXAVolumePathParse(const char *szPath, VEXA_VOLUME_INFO *pInfo)
{
    if (szPath == nullptr || pInfo == nullptr) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const std::string_view path(szPath);
    const PrefixRow *row = nullptr;
    // The first match wins, which is why kPrefixes lists longer prefixes first.
    for (const PrefixRow &candidate : kPrefixes) {
        if (path.starts_with(candidate.prefix)) {
            row = &candidate;
            break;
        }
    }
    if (row == nullptr) {
        DEBUG_AT("NOT supported volume path: %s", szPath);
        return 0;
    }
    const std::string_view rest = path.substr(row->prefix.size());
    // For "/volume" and "/volumeX", the text up to the next "/" must be all digits. "/volume1/a"
    // passes and "/volumeFoo" is refused. Empty text passes, so "/volume/a" gives volume 0.
    if (row->digitsOnly) {
        const std::string_view number = rest.substr(0, rest.find('/'));
        for (char c : number) {
            if (isdigit(static_cast<unsigned char>(c)) == 0) {
                DEBUG_AT("NOT supported volume path: %s", szPath);
                return 0;
            }
        }
    }
    // The leading number, 0 when there is none; one too large for int is not a volume.
    const char *szNumber = szPath + row->prefix.size();
    // errno is cleared so that ERANGE can only come from this strtol call.
    errno = 0;
    char *end = nullptr;
    const long number = strtol(szNumber, &end, 10);
    if ((errno == ERANGE || number < INT_MIN || number > INT_MAX) && end != szNumber) {
        DEBUG_AT("NOT supported volume path: %s", szPath);
        return 0;
    }
    // When no digits were read, the volume is 0. For example, "/volumeSATA/satashare" gives volume
    // 0.
    pInfo->volume = end == szNumber ? 0 : static_cast<int32_t>(number);
    pInfo->type = row->type;
    return 1;
}

// Tries each pattern in order. The first that matches writes a root rebuilt from the scanned
// numbers, with the matching type, and its WriteRoot result is returned. For example,
// "/volume007/share" gives "/volume7".
int VEXAVolumePathRootGet(const char *szPath, VEXA_VOLUME_ROOT *pRoot)
{
    if (szPath == nullptr || pRoot == nullptr) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const std::string_view path(szPath);
    int volume = 0;
    int a = 0;
    int b = 0;
    std::string_view component;
    std::string_view s;

    // The snapshot form must come first, or "/volume1.snap_2/x" would match the plain form as
    // "/volume1". Here it gives "/volume1.snap_2".
    s = path;
    if (ScanLiteral(s, "/volume") && ScanInt(s, volume) && ScanLiteral(s, ".snap_") && ScanInt(s, a)) {
        return WriteRoot(pRoot, VEXA_VOLUME_TYPE_INTERNAL, "%s%d.snap_%d", "/volume", volume, a);
    }
    s = path;
    // A number must follow directly, so "/volumeX2" and "/volumeGluster3" fail here on the letter
    // and reach their own patterns below.
    if (ScanLiteral(s, "/volume") && ScanInt(s, volume)) {
        return WriteRoot(pRoot, VEXA_VOLUME_TYPE_INTERNAL, "%s%d", "/volume", volume);
    }
    s = path;
    if (ScanLiteral(s, "/volumeGluster") && ScanInt(s, volume)) {
        return WriteRoot(pRoot, VEXA_VOLUME_TYPE_GLUSTER, "%s%d", "/volumeGluster", volume);
    }
    s = path;
    if (ScanLiteral(s, "/volumeX") && ScanInt(s, volume)) {
        return WriteRoot(pRoot, VEXA_VOLUME_TYPE_X, "%s%d", "/volumeX", volume);
    }
    s = path;
    // For example, "/volumeUSB1/usbshare1-2/dir" gives "/volumeUSB1/usbshare1-2".
    if (ScanLiteral(s, "/volumeUSB") && ScanInt(s, volume) && ScanLiteral(s, "/usbshare") && ScanInt(s, a) &&
        ScanLiteral(s, "-") && ScanInt(s, b)) {
        return WriteRoot(pRoot, VEXA_VOLUME_TYPE_USB, "%s%d/%s%d-%d", "/volumeUSB", volume, "usbshare", a, b);
    }
    s = path;
    // Tried after the numbered form, which rebuilds the numbers. This fallback copies the
    // component as it stands, so "/volumeUSB1/usbshareA/x" gives "/volumeUSB1/usbshareA".
    if (ScanLiteral(s, "/volumeUSB") && ScanInt(s, volume) && ScanLiteral(s, "/") && ScanComponent(s, component) &&
        component.starts_with("usbshare")) {
        return WriteRoot(pRoot, VEXA_VOLUME_TYPE_USB, "%s%d/%.*s", "/volumeUSB", volume,
                         static_cast<int>(component.size()), component.data());
    }
    s = path;
    if (ScanLiteral(s, "/volumeSATA") && ScanInt(s, volume) && ScanLiteral(s, "/satashare") && ScanInt(s, a) &&
        ScanLiteral(s, "-") && ScanInt(s, b)) {
        return WriteRoot(pRoot, VEXA_VOLUME_TYPE_SATA, "%s%d/%s%d-%d", "/volumeSATA", volume, "satashare", a, b);
    }
    s = path;
    // Here the component must be exactly "satashare", with nothing after it.
    if (ScanLiteral(s, "/volumeSATA") && ScanInt(s, volume) && ScanLiteral(s, "/") && ScanComponent(s, component) &&
        component == "satashare") {
        return WriteRoot(pRoot, VEXA_VOLUME_TYPE_SATA, "%s%d/%s", "/volumeSATA", volume, "satashare");
    }
    // These paths carry no volume number. "/volumeSATA/satashare1-2" keeps its numbers, and any
    // other path under this prefix, such as "/volumeSATA/satashareX", gives
    // "/volumeSATA/satashare".
    if (path.starts_with("/volumeSATA/satashare")) {
        s = path;
        if (ScanLiteral(s, "/volumeSATA/satashare") && ScanInt(s, a) && ScanLiteral(s, "-") && ScanInt(s, b)) {
            return WriteRoot(pRoot, VEXA_VOLUME_TYPE_SATA, "%s/%s%d-%d", "/volumeSATA", "satashare", a, b);
        }
        return WriteRoot(pRoot, VEXA_VOLUME_TYPE_SATA, "%s/%s", "/volumeSATA", "satashare");
    }
    // No pattern matched: -1 is returned without setting an error code.
    return -1;
}
