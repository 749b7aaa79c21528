#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "internal_file.h"
#include "vlibc/error.h"
#include "vlibc/file.h"

namespace {

// Removes a file this call made unless the call got as far as keeping it.
struct UnlinkGuard {
    std::string path;
    bool armed = false;
    ~UnlinkGuard()
    {
        if (armed) {
            const int savedErrno = errno;
            unlink(path.c_str());
            errno = savedErrno;
        }
    }
};

// The text a matching line's key is written back from: up to the '=' that ends
// the key, so blanks and quotes around it stay; the whole line, line end
// excluded, when it has no '=' after its key.
std::string_view LineKeyText(std::string_view line)
{
    const size_t keyStart = line.find_first_not_of('=');
    if (keyStart != std::string_view::npos) {
        const size_t equals = line.find('=', keyStart);
        if (equals != std::string_view::npos) {
            return line.substr(0, equals);
        }
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    return line;
}

// A missing file is created and written in place. O_EXCL: a file that appeared
// meanwhile is never truncated, and a symbolic link at the path (dangling, so the
// file looked missing) is refused instead of followed.
int CreateWithEntry(const char *szPath, const char *szKey, const char *szValue, const char *szFormat)
{
    const int fd = open(szPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    UnlinkGuard created{szPath, true};
    FILE *fp = fdopen(fd, "w");
    if (!fp) {
        close(fd);
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    bool failed = fprintf(fp, szFormat, szKey, szValue) < 0;
    failed = fflush(fp) != 0 || failed;
    failed = fsync(fd) != 0 || failed;
    failed = fclose(fp) != 0 || failed;
    if (failed) {
        VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
        return -1;
    }
    created.armed = false;
    return 1;
}

// What stands at the path: a file to copy (its stream and the owner and mode its replacement
// keeps), nothing (the file is created), or a failure that must not touch what is there.
enum class Existing { kFile, kMissing, kFailed };

Existing OpenExisting(const char *szPath, vlibc::UniqueFile &in, struct stat &st)
{
    if (VLIBCFileLinkFollowFlag(szPath) < 0) {
        // A link that another user planted in /tmp and the like: what it names is never read
        // (it may be a file only the caller can read), the link is replaced like a file, by one
        // of the caller's own that holds the entry alone.
        const mode_t mask = umask(0);
        umask(mask);
        st.st_uid = geteuid();
        st.st_gid = getegid();
        st.st_mode = S_IFREG | (0666 & ~mask);
        return Existing::kFile;
    }
    in = OpenForReading(szPath);
    if (!in) {
        // Only a file that does not exist is created; any other failure must
        // not touch what is there.
        if (errno != ENOENT) {
            VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
            return Existing::kFailed;
        }
        return Existing::kMissing;
    }
    if (fstat(fileno(in.get()), &st) != 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_STAT);
        return Existing::kFailed;
    }
    return Existing::kFile;
}

// Copies the lines of in (none when null) to out, the key's first entry rewritten with the value
// and its later ones dropped; the entry is appended when no line held it. False with the error set.
bool CopyWithEntry(FILE *in, FILE *out, const char *szKey, const char *szValue, const char *szFormat)
{
    bool replaced = false;
    bool endsWithLineFeed = true;  // also for a file without any line
    vlibc::LineBuffer reader;
    ssize_t lineLen;
    while (in && (lineLen = reader.Next(in)) != -1) {
        const std::string_view line(reader.p, static_cast<size_t>(lineLen));
        endsWithLineFeed = line.back() == '\n';
        const int match = LineCopyKeyMatch(reader.p, line.size(), szKey);
        if (match < 0) {
            // Copying the line through would keep the old entry first, where every reader finds it.
            VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
            return false;
        }
        const bool matches = match == 1;
        if (matches && replaced) {
            continue;
        }
        if (matches) {
            replaced = true;
            const std::string keyText(LineKeyText(line));
            if (fprintf(out, szFormat, keyText.c_str(), szValue) < 0) {
                VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
                return false;
            }
            continue;
        }
        if (fwrite(line.data(), 1, line.size(), out) != line.size()) {
            VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
            return false;
        }
    }
    if (in && ferror(in)) {
        VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
        return false;
    }
    if (in && LineReadOutOfMemory(in)) {
        // The rest of the file was never read: writing the temporary now would cut it off.
        VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return false;
    }

    if (!replaced) {
        const std::string format = endsWithLineFeed ? std::string(szFormat) : "\n" + std::string(szFormat);
        if (fprintf(out, format.c_str(), szKey, szValue) < 0) {
            VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
            return false;
        }
    }
    return true;
}

// Puts the written temporary in the file's place: on disk first, with the owner and mode of
// the file it replaces, then renamed over it. False with the error set.
bool ReplaceWithTemporary(vlibc::UniqueFile out, UnlinkGuard &temp, const char *szPath, const struct stat &st)
{
    const int fd = fileno(out.get());
    if (fflush(out.get()) != 0 || fsync(fd) != 0 || fchown(fd, st.st_uid, st.st_gid) != 0 ||
        fchmod(fd, st.st_mode & 07777) != 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
        return false;
    }
    if (fclose(out.release()) != 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
        return false;
    }
    if (rename(temp.path.c_str(), szPath) != 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_RENAME);
        return false;
    }
    temp.armed = false;
    return true;
}

}  // namespace

int VLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue, const char *szFormat)
{
    if (!szPath || !szKey || !szValue) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (!szFormat) {
        szFormat = "%s=%s\n";
    }

    vlibc::UniqueFile in;
    struct stat st {};
    switch (OpenExisting(szPath, in, st)) {
    case Existing::kFailed:
        return -1;
    case Existing::kMissing:
        return CreateWithEntry(szPath, szKey, szValue, szFormat);
    case Existing::kFile:
        break;
    }

    UnlinkGuard temp{std::string(szPath) + ".XXXXXX"};
    const int fd = mkstemp(temp.path.data());
    if (fd < 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    temp.armed = true;
    vlibc::UniqueFile out(fdopen(fd, "w"));
    if (!out) {
        close(fd);
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    if (!CopyWithEntry(in.get(), out.get(), szKey, szValue, szFormat) ||
        !ReplaceWithTemporary(std::move(out), temp, szPath, st)) {
        return -1;
    }
    return 1;
}
