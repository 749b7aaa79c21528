// Records of interrupted updates, one small text file each:
//   updater record 2
//   dir <backup directory>
//   item <digest, 16 hex digits> <offset> <size> <name>     (any number)
//   bytes <hex digits, two a byte>                           (at most one)
//   end
// The first layout ("updater flash backup 1", then the directory) is still read: a run cut by an
// earlier build leaves it, and what it names must not be lost.
#include "updt/record.h"

#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "vexa/fs.h"
#include "vlibc/scoped.h"

namespace {

// Matched with its newline, so a header that only begins with these words is refused.
constexpr std::string_view kHeader = "updater record 2\n";
constexpr std::string_view kLegacyHeader = "updater flash backup 1\n";

// At least two bytes and starting with a slash, so "/" alone is refused; a newline would split the
// record's line and a NUL would cut the C string the path is used as.
bool IsPath(std::string_view path)
{
    return path.size() >= 2 && path.front() == '/' && path.size() < 256 && path.find('\0') == std::string_view::npos &&
           path.find('\n') == std::string_view::npos;
}

// The same limits as IsPath without the slash; blanks are allowed, since a name is the rest of its
// line.
bool IsName(std::string_view name)
{
    return !name.empty() && name.size() < 256 && name.find('\0') == std::string_view::npos &&
           name.find('\n') == std::string_view::npos;
}

// The next line without its newline; false when no whole line is left.
bool NextLine(std::string_view &text, std::string_view &line)
{
    // A last line without its newline is not returned, so a record cut in the middle of a line
    // fails to parse.
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) {
        return false;
    }
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
}

// One decimal or hexadecimal field up to the next blank, which is consumed.
bool NextNumber(std::string_view &line, std::uint64_t &value, int base)
{
    // A field at the end of the line, with no blank after it, or an empty field is refused.
    const size_t end = line.find(' ');
    if (end == std::string_view::npos || end == 0) {
        return false;
    }
    // The whole field must be consumed and fit 64 bits: "12x " and a value past 2^64-1 both fail.
    const auto [ptr, ec] = std::from_chars(line.data(), line.data() + end, value, base);
    if (ec != std::errc() || ptr != line.data() + end) {
        return false;
    }
    line.remove_prefix(end + 1);
    return true;
}

bool Parse(std::string_view text, UPDT_RECORD &record)
{
    // Starts empty, so nothing from an earlier record in the caller's struct survives.
    record = UPDT_RECORD{};
    std::string_view line;
    if (text.starts_with(kLegacyHeader)) {
        text.remove_prefix(kLegacyHeader.size());
        // The first layout is exactly the header and one path line; anything after it is refused.
        if (!NextLine(text, line) || !text.empty() || !IsPath(line)) {
            return false;
        }
        record.dir = line;
        record.legacy = true;
        return true;
    }
    if (!text.starts_with(kHeader)) {
        return false;
    }
    text.remove_prefix(kHeader.size());
    if (!NextLine(text, line) || !line.starts_with("dir ") || !IsPath(line.substr(4))) {
        return false;
    }
    record.dir = line.substr(4);
    // Items and the bytes line may come in any order until "end", which must be the last line of
    // the file.
    while (NextLine(text, line)) {
        if (line == "end") {
            return text.empty();
        }
        // A second bytes line is not taken here and then fails the item check below.
        if (line.starts_with("bytes ") && record.bytes.empty()) {
            line.remove_prefix(6);
            // Two hex digits per byte and at least one byte: "bytes 0aff" gives 0x0a and 0xff.
            if (line.empty() || line.size() % 2 != 0) {
                return false;
            }
            for (size_t at = 0; at < line.size(); at += 2) {
                std::uint8_t byte = 0;
                const auto [ptr, ec] = std::from_chars(line.data() + at, line.data() + at + 2, byte, 16);
                if (ec != std::errc() || ptr != line.data() + at + 2) {
                    return false;
                }
                record.bytes.push_back(byte);
            }
            continue;
        }
        if (!line.starts_with("item ")) {
            return false;
        }
        line.remove_prefix(5);
        UPDT_RECORD_ITEM item;
        // For example "item 00000000000000ff 4096 512 boot" gives digest 0xff, offset 4096, size
        // 512 and name "boot".
        if (line.size() < 17 || line[16] != ' ' || !NextNumber(line, item.digest, 16) ||
            !NextNumber(line, item.offset, 10) || !NextNumber(line, item.size, 10) || !IsName(line)) {
            return false;
        }
        item.name = line;
        record.items.push_back(std::move(item));
    }
    // The text ran out before "end": a record torn by a cut write is refused.
    return false;  // cut short: no "end"
}

// The records' directory, made first when missing and make is set (mode 0755: each record is 0600).
int OpenRecordDir(const char *szCaller, bool make)
{
    // The directories above it are the system's; any missing one is made as the system would.
    if (make && VEXAFSMkdirP(UPDT_RECORD_DIR, nullptr, 0, -1, -1, 0755) != 0) {
        syslog(LOG_ERR, "%s(%d): cannot make [%s] (%m)", szCaller, __LINE__, UPDT_RECORD_DIR);
        return -1;
    }
    // A directory that exists but is not root's or is writable by others is refused here too.
    return UPDTPrivateDirOpen(szCaller, UPDT_RECORD_DIR);
}

}  // namespace

// FNV-1a: each byte is XORed in, then the digest is multiplied by the FNV prime. Feeding the
// pieces of an item in order gives the same value as one call over all of it; zero bytes return
// digest unchanged.
std::uint64_t UPDTRecordDigest(std::uint64_t digest, const void *pData, std::size_t size)
{
    const auto *bytes = static_cast<const unsigned char *>(pData);
    for (std::size_t i = 0; i < size; ++i) {
        digest ^= bytes[i];
        digest *= 0x100000001b3ULL;
    }
    return digest;
}

int UPDTPrivateDirOpen(const char *szCaller, const char *szDir)
{
    const int fd = open(szDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved because syslog may change errno; callers tell ENOENT, "nothing there", from every
        // other failure.
        const int err = errno;
        if (err != ENOENT) {
            syslog(LOG_ERR, "%s(%d): [%s] is not a directory reached without a link (%m), not used", szCaller,
                   __LINE__, szDir);
        }
        errno = err;
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // Whoever else may write into it could have put in it what the run would trust.
        syslog(LOG_ERR, "%s(%d): [%s] is not the run's own (uid %u, mode %04o), not used", szCaller, __LINE__, szDir,
               static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
        close(fd);
        // Set so that the caller never mistakes this refusal for ENOENT.
        errno = EPERM;
        return -1;
    }
    return fd;
}

bool UPDTSyncDir(const char *szCaller, int dirFd, const char *szDir)
{
    if (fsync(dirFd) != 0) {
        syslog(LOG_ERR, "%s(%d): sync of [%s] failed (%m)", szCaller, __LINE__, szDir);
        return false;
    }
    return true;
}

int UPDTRecordRead(const char *szCaller, const char *szName, UPDT_RECORD &record)
{
    record = UPDT_RECORD{};
    const vlibc::UniqueFd dir(OpenRecordDir(szCaller, false));
    if (dir.get() < 0) {
        // With no records directory there is no record.
        return errno == ENOENT ? 0 : -1;
    }
    // Judged on the descriptor read: a regular file of root's with one name, never a link or a FIFO.
    const vlibc::UniqueFd fd(openat(dir.get(), szName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // Other open failures, such as a link refused by O_NOFOLLOW, fall through and are logged as
    // not a record.
    if (fd.get() < 0 && errno == ENOENT) {
        return 0;
    }
    struct stat st {};
    std::string text;
    bool read = false;
    if (fd.get() >= 0 && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 &&
        st.st_size <= static_cast<off_t>(UPDT_RECORD_MAX_BYTES)) {
        text.resize(static_cast<size_t>(st.st_size) + 1);  // one more: a file grown since shows as too long
        size_t done = 0;
        for (;;) {
            const ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // End of file counts as read; a read error does not.
            if (n <= 0) {
                read = n == 0;
                break;
            }
            done += static_cast<size_t>(n);
            // The buffer is full: the file has grown to at least st_size + 1 bytes.
            if (done == text.size()) {
                break;
            }
        }
        text.resize(done);
        // Only exactly st_size bytes is accepted: a 100-byte file grown to 150 reads 101 bytes and
        // is refused.
        read = read && done == static_cast<size_t>(st.st_size);
    }
    // The logged uid, mode and links are zero when the open or fstat failed.
    if (!read || !Parse(text, record)) {
        syslog(LOG_ERR, "%s(%d): [%s/%s] is not a record this updater wrote (uid %u, mode %06o, %lu links), left as it is",
               szCaller, __LINE__, UPDT_RECORD_DIR, szName, static_cast<unsigned>(st.st_uid),
               static_cast<unsigned>(st.st_mode), static_cast<unsigned long>(st.st_nlink));
        // Clears whatever Parse filled before it failed.
        record = UPDT_RECORD{};
        return -1;
    }
    return 1;
}

bool UPDTRecordWrite(const char *szCaller, const char *szName, const UPDT_RECORD &record)
{
    // The text is built and checked first, so nothing on disk is touched when the record cannot be
    // written.
    std::string text(kHeader);
    bool valid = IsPath(record.dir);
    text += "dir ";
    text += record.dir;
    text += '\n';
    for (const UPDT_RECORD_ITEM &item : record.items) {
        char numbers[64];
        // The digest is zero-padded to 16 lowercase hex digits, the width Parse expects.
        std::snprintf(numbers, sizeof numbers, "item %016" PRIx64 " %" PRIu64 " %" PRIu64 " ", item.digest,
                      item.offset, item.size);
        text += numbers;
        text += item.name;
        text += '\n';
        valid = valid && IsName(item.name);
    }
    // No bytes line when there are none, since Parse refuses an empty one.
    if (!record.bytes.empty()) {
        static constexpr char kHex[] = "0123456789abcdef";
        text += "bytes ";
        for (const std::uint8_t byte : record.bytes) {
            text += kHex[byte >> 4];
            text += kHex[byte & 0xF];
        }
        text += '\n';
    }
    text += "end\n";
    // A record past UPDT_RECORD_MAX_BYTES is refused here, because UPDTRecordRead would refuse it
    // too.
    if (!valid || text.size() > UPDT_RECORD_MAX_BYTES) {
        syslog(LOG_ERR, "%s(%d): the record of the backup in [%s] cannot be written as it stands", szCaller, __LINE__,
               record.dir.c_str());
        return false;
    }
    const vlibc::UniqueFd dir(OpenRecordDir(szCaller, true));
    if (dir.get() < 0) {
        syslog(LOG_ERR, "%s(%d): no record of the backup in [%s] can be kept", szCaller, __LINE__, record.dir.c_str());
        return false;
    }
    // Whatever stands at the temporary's name goes: the record is made afresh, never through it.
    const std::string temporary = std::string(".") + szName + ".new";
    bool written = unlinkat(dir.get(), temporary.c_str(), 0) == 0 || errno == ENOENT;
    if (written) {
        const vlibc::UniqueFd fd(
            openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // A short write counts as a failure, and the fsync comes before the rename, so the
        // record's name never shows a partly written file.
        written = fd.get() >= 0 && write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  fsync(fd.get()) == 0;
    }
    written = written && renameat(dir.get(), temporary.c_str(), dir.get(), szName) == 0;
    if (!written) {
        syslog(LOG_ERR, "%s(%d): fail to write [%s/%s] (%m)", szCaller, __LINE__, UPDT_RECORD_DIR, szName);
        // The old record, if any, is still in place.
        unlinkat(dir.get(), temporary.c_str(), 0);
        return false;
    }
    // False here means the new record may already stand while its rename might not survive a power
    // cut.
    return UPDTSyncDir(szCaller, dir.get(), UPDT_RECORD_DIR);
}

bool UPDTRecordDrop(const char *szCaller, const char *szName, const char *szDir)
{
    if (szDir != nullptr) {
        UPDT_RECORD named;
        const int found = UPDTRecordRead(szCaller, szName, named);
        // A record of another backup directory is left alone; the directory is compared as an
        // exact string.
        if (found == 0 || (found == 1 && named.dir != szDir)) {
            return true;
        }
        // An unreadable record is kept, since what it names cannot be judged.
        if (found < 0) {
            return false;
        }
    }
    // With szDir null the record goes even when it cannot be read.
    const vlibc::UniqueFd dir(OpenRecordDir(szCaller, false));
    if (dir.get() < 0) {
        // No records directory means nothing is left to remove.
        return errno == ENOENT;
    }
    if (unlinkat(dir.get(), szName, 0) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        syslog(LOG_ERR, "%s(%d): fail to remove [%s/%s] (%m)", szCaller, __LINE__, UPDT_RECORD_DIR, szName);
        return false;
    }
    return UPDTSyncDir(szCaller, dir.get(), UPDT_RECORD_DIR);
}
