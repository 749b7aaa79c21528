// One partition of a disk as the partition-table program lists it.
#include <cerrno>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "vexa/disk.h"
#include "vlibc/proc.h"
#include "vlibc/scoped.h"

namespace {

bool IsSeparator(char c)
{
    return c == ' ' || c == '\t';
}

// The next field of the line: a run of characters other than blank and tab. A newline
// is no separator: it stays in the last field.
std::string_view NextField(std::string_view &rest)
{
    while (!rest.empty() && IsSeparator(rest.front())) rest.remove_prefix(1);
    size_t len = 0;
    while (len < rest.size() && !IsSeparator(rest[len])) ++len;
    std::string_view field = rest.substr(0, len);
    rest.remove_prefix(len);
    return field;
}

// A field that the line goes on after: not empty, and a blank or tab follows it.
bool Followed(std::string_view field, std::string_view rest)
{
    return !field.empty() && !rest.empty() && IsSeparator(rest.front());
}

// The leading number of a field. A field that does not begin with a digit (a header
// word such as "Start") is no number, and neither is one out of range.
bool LeadingNumber(std::string_view field, int base, uint64_t max, uint64_t &value)
{
    const bool digit = base == 16 ? isxdigit(static_cast<unsigned char>(field.front())) != 0
                                  : isdigit(static_cast<unsigned char>(field.front())) != 0;
    if (!digit) return false;
    char text[256];
    memcpy(text, field.data(), field.size());
    text[field.size()] = '\0';
    errno = 0;
    const unsigned long long number = strtoull(text, nullptr, base);
    if (errno == ERANGE || number > max) return false;
    value = number;
    return true;
}

}  // namespace

int64_t RCPartitionConfigs(int nPartition, const char *szDisk, uint64_t *pStart, uint32_t *pId)
{
    if (nPartition <= 0 || szDisk == nullptr || pStart == nullptr || pId == nullptr) return -1;
    if (strncmp(szDisk, "/dev/", 5) == 0) szDisk += 5;

    char szPartArg[64];
    char szDevArg[64];
    const int partLen = snprintf(szPartArg, sizeof(szPartArg), "-N%d", nPartition);
    const int devLen = snprintf(szDevArg, sizeof(szDevArg), "/dev/%s", szDisk);
    // A cut device name would ask about another disk.
    if (partLen < 0 || static_cast<size_t>(partLen) >= sizeof(szPartArg) || devLen < 0 ||
        static_cast<size_t>(devLen) >= sizeof(szDevArg)) {
        return -1;
    }

    vlibc::UniquePipe pipe(
        VLIBCProcPopen("/sbin/sfdisk", "r", "-l", "-uS", szPartArg, szDevArg, static_cast<const char *>(nullptr)));
    if (!pipe) return -1;
    char szLine[256];
    if (VLIBCProcFgets(szLine, sizeof(szLine), pipe.get()) == nullptr) return -1;

    // Device, first sector, last sector, number of sectors, type id, system name.
    std::string_view rest(szLine);
    size_t deviceLen = 0;
    while (deviceLen < rest.size() && !IsSeparator(rest[deviceLen])) ++deviceLen;
    rest.remove_prefix(deviceLen);
    const std::string_view start = NextField(rest);
    if (!Followed(start, rest)) return -1;
    NextField(rest);
    const std::string_view sectors = NextField(rest);
    if (!Followed(sectors, rest)) return -1;
    const std::string_view id = NextField(rest);
    if (!Followed(id, rest)) return -1;

    uint64_t startValue = 0;
    uint64_t sectorsValue = 0;
    uint64_t idValue = 0;
    if (!LeadingNumber(start, 10, UINT64_MAX, startValue) || !LeadingNumber(sectors, 10, INT64_MAX, sectorsValue) ||
        !LeadingNumber(id, 16, UINT32_MAX, idValue)) {
        return -1;
    }
    *pStart = startValue;
    *pId = static_cast<uint32_t>(idValue);
    return static_cast<int64_t>(sectorsValue);
}
