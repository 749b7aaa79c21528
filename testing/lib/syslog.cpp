// Captured syslog lines: taking them apart, and reading them from inside the sandbox.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include "internal.h"
#include "vxtesting/appliance.h"

namespace vxt {

namespace {

// Exists only inside the sandbox, where it holds the launcher's captured syslog; InSandbox tests
// for its presence.
constexpr const char* kSyslogView = "/dev/.vxt-syslog";
constexpr std::string_view kSyncRequest = "\x01vxt-syslog-sync";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Waits until the launcher has written every line logged so far: a request sent after them on
// the same socket is answered only once they are in the file.
void SyncWithLauncher()
{
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        detail::ThrowErrno("socket for the syslog sync", errno);
    struct Closer {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    // Binding with only the family's length makes Linux choose a unique abstract address, and the
    // launcher sends its answer there.
    sockaddr_un self{};
    self.sun_family = AF_UNIX;
    if (bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof(sa_family_t)) != 0)   // an address to answer to
        detail::ThrowErrno("bind the syslog sync socket", errno);
    sockaddr_un log{};
    log.sun_family = AF_UNIX;
    std::strcpy(log.sun_path, "/dev/log");
    if (sendto(fd, kSyncRequest.data(), kSyncRequest.size(), 0, reinterpret_cast<sockaddr*>(&log), sizeof log) < 0)
        detail::ThrowErrno("send the syslog sync request to /dev/log", errno);
    char answer[8];
    // Blocks until any answer arrives; the answer's contents are not checked.
    while (recv(fd, answer, sizeof answer, 0) < 0) {
        if (errno != EINTR)
            detail::ThrowErrno("receive the syslog sync answer", errno);
    }
}

}  // namespace

// Takes apart a line such as "<13>Dec 12 14:00:00 app: hello" into priority 13, tag "app" and
// message "hello". Each part is optional, and a part that does not match stays in the message.
SyslogRecord ParseSyslogLine(std::string_view line)
{
    SyslogRecord r;
    if (line.size() > 2 && line[0] == '<') {
        size_t close = line.find('>');
        // The priority must be one to three digits: "<190>" passes, but "<>" or "<1234>" does not,
        // and a non-digit leaves the line untouched.
        if (close != std::string_view::npos && close > 1 && close < 5) {
            int pri = 0;
            bool ok = true;
            for (size_t i = 1; i < close; ++i) {
                ok = ok && IsDigit(line[i]);
                pri = pri * 10 + (line[i] - '0');
            }
            if (ok) {
                r.priority = pri;
                line.remove_prefix(close + 1);
            }
        }
    }
    // "Dec 12 14:00:00 " as syslog(3) writes it.
    if (line.size() >= 16 && line[3] == ' ' && line[6] == ' ' && line[9] == ':' && line[12] == ':' && line[15] == ' ')
        line.remove_prefix(16);
    size_t colon = line.find(": ");
    // A tag ends at the first ": " and contains no space, so "a b: c" keeps its full text as the
    // message.
    if (colon != std::string_view::npos && line.substr(0, colon).find(' ') == std::string_view::npos) {
        r.tag = line.substr(0, colon);
        line.remove_prefix(colon + 2);
    }
    r.message = line;
    return r;
}

bool InSandbox()
{
    struct stat st;
    return stat(kSyslogView, &st) == 0;
}

std::vector<std::string> SandboxRawSyslogLines()
{
    if (!InSandbox())
        throw std::runtime_error("SandboxSyslogLines: not running inside appliance-run (no /dev/.vxt-syslog)");
    SyncWithLauncher();
    std::vector<std::string> lines;
    // The file is read after the sync, so every line logged before this call is included.
    std::istringstream in(detail::ReadWholeFile(kSyslogView));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> SandboxSyslogLines()
{
    std::vector<std::string> messages;
    for (const auto& line : SandboxRawSyslogLines())
        messages.push_back(ParseSyslogLine(line).message);
    return messages;
}

}  // namespace vxt
