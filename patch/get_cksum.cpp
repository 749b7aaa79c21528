#include "mtd_patch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <syslog.h>

#include "vlibc/log.h"
#include "vlibc/proc.h"

namespace {

// Takes the next blank-separated word of text into a 16-byte buffer; false when there is
// none or it does not fit.
bool NextWord(std::string_view &text, char szWord[16])
{
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) {
        return false;
    }
    text.remove_prefix(begin);
    const size_t end = std::min(text.find_first_of(" \t\r\n"), text.size());
    if (end >= 16) {
        return false;
    }
    std::memcpy(szWord, text.data(), end);
    szWord[end] = '\0';
    text.remove_prefix(end);
    return true;
}

}  // namespace

int UPDTGetCksum(const char *szPath, char szCksum[16], char szSize[16])
{
    if (szPath == nullptr || szCksum == nullptr || szSize == nullptr) {
        ERROR_OP_LINE("parameter error");
        return -1;
    }
    std::memset(szCksum, 0, 16);
    std::memset(szSize, 0, 16);
    // The path goes to the program as an argument, never through a shell.
    FILE *pipe = VLIBCProcPopen("/usr/bin/cksum", "r", szPath, nullptr);
    if (pipe == nullptr) {
        syslog(LOG_ERR, "Fail to get checksum of %s\n", szPath);
        return -1;
    }
    char szLine[512] = {};
    std::string_view text;
    if (VLIBCProcFgets(szLine, sizeof szLine, pipe) != nullptr) {
        text = szLine;
    }
    int result = 0;
    if (!NextWord(text, szCksum)) {
        ERROR_AT("Fail to get checksum, err=%m");
        result = -1;
    } else if (!NextWord(text, szSize)) {
        ERROR_AT("Fail to get file size, err=%m");
        result = -1;
    }
    VLIBCProcPclose(pipe);
    return result;
}
