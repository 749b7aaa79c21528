#include "internal_boot.h"

#include "internal_digest.h"
#include "mtd_patch.h"
#include "updt/state.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/scoped.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <utility>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

bool VEXABootFormat(char *buffer, std::size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    return n >= 0 && static_cast<std::size_t>(n) < size;
}

void VEXABootRowNames(const UPDT_PATCH_INFO &row, const char *names[2])
{
    names[0] = row.part;
    names[1] = row.file != nullptr && std::strcmp(row.file, row.part) != 0 ? row.file : nullptr;
}

bool VEXABootNameIsPlain(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." &&
           std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || static_cast<unsigned char>(c) <= ' '; });
}

bool VEXABootRowIsRemoval(const char *file)
{
    return std::strcmp(file, "updater") == 0 || std::strcmp(file, "VERSION") == 0 ||
           (std::strcmp(file, "hda1.tgz") == 0 && gSupportEmmcBoot == 0);
}

int VEXABootRun(const char *const argv[], const char *szAppendOutput, int stdinFd, int dirFd)
{
    // A descriptor already numbered 3 would keep its close-on-exec flag through the dup2.
    const vlibc::UniqueFd dir(dirFd >= 0 ? fcntl(dirFd, F_DUPFD_CLOEXEC, 10) : -1);
    if (dirFd >= 0 && dir.get() < 0)
        return -1;
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    int status = -1;
    const int input = stdinFd >= 0 ? posix_spawn_file_actions_adddup2(&actions, stdinFd, 0)
                                   : posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (input == 0 && (dir.get() < 0 || posix_spawn_file_actions_adddup2(&actions, dir.get(), 3) == 0) &&
        (szAppendOutput == nullptr ||
         posix_spawn_file_actions_addopen(&actions, 1, szAppendOutput, O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW,
                                          0644) == 0)) {
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char *const *>(argv), environ) == 0) {
            int waited = 0;
            while (waitpid(pid, &waited, 0) < 0) {
                if (errno != EINTR) {
                    waited = -1;
                    break;
                }
            }
            status = waited;
        }
    }
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

namespace {

constexpr char kMarkerTemporary[] = ".interrupted.new";
constexpr std::size_t kRecordMaxBytes = 64 * 1024;

bool SyncFd(int fd, bool wholeVolume)
{
    return (wholeVolume ? syncfs(fd) : fsync(fd)) == 0;
}

// "-" for no file, else 16 hex digits.
std::string ContentText(const VEXABootContent &content)
{
    if (!content)
        return "-";
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(*content));
    return text;
}

bool ParseContent(std::string_view text, VEXABootContent &content)
{
    if (text == "-") {
        content.reset();
        return true;
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc() || end != text.data() + text.size() || text.size() != 16)
        return false;
    content = value;
    return true;
}

// One line per file: its name, then what the backup, the partition when recorded and the
// install hold.
bool ParseRecord(std::string_view text, VEXABootRecord &record)
{
    record.clear();
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        if (end == std::string_view::npos)
            return false;   // a record is always whole: its last line ends
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        std::string_view fields[4];
        for (std::string_view &field : fields) {
            const std::size_t blank = line.find(' ');
            field = line.substr(0, blank);
            line = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
        }
        VEXABootRecordEntry entry;
        entry.name = fields[0];
        if (!line.empty() || !VEXABootNameIsPlain(fields[0]) || VEXABootRecordFind(record, fields[0]) != nullptr ||
            !ParseContent(fields[1], entry.backedUp) || !ParseContent(fields[2], entry.found) ||
            !ParseContent(fields[3], entry.installed))
            return false;
        record.push_back(std::move(entry));
    }
    return true;
}

bool WriteAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

bool VEXABootDigestOpenFile(int fd, std::uint64_t &digest)
{
    std::array<std::byte, 64 * 1024> buffer;
    std::uint64_t value = UPDT_DIGEST_SEED;
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        value = UPDTDigestBytes(std::span(buffer.data(), static_cast<std::size_t>(n)), value);
    }
    digest = value;
    return true;
}

namespace {

// Opens the regular file name in dirFd for reading without following a link or blocking.
int OpenRegularAt(int dirFd, const char *name)
{
    const int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

} // namespace

bool VEXABootContentOf(int dirFd, const char *name, VEXABootContent &content)
{
    const vlibc::UniqueFd fd(OpenRegularAt(dirFd, name));
    if (fd.get() < 0) {
        if (errno != ENOENT)
            return false;
        content.reset();
        return true;
    }
    std::uint64_t digest = 0;
    if (!VEXABootDigestOpenFile(fd.get(), digest))
        return false;
    content = digest;
    return true;
}

const VEXABootRecordEntry *VEXABootRecordFind(const VEXABootRecord &record, std::string_view name)
{
    for (const VEXABootRecordEntry &entry : record) {
        if (entry.name == name)
            return &entry;
    }
    return nullptr;
}

VEXABootRecordEntry *VEXABootRecordFind(VEXABootRecord &record, std::string_view name)
{
    return const_cast<VEXABootRecordEntry *>(VEXABootRecordFind(std::as_const(record), name));
}

namespace {

// Whether st is a directory of root's that nobody else may write.
bool PrivateDir(const struct stat &st)
{
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens the backup directory dir. 1: usable (fd set); 0: a directory that another user owns or
// others may write (fd set, not logged); -1: missing (errno ENOENT, not logged) or anything else
// at the name (logged).
int OpenBackupDir(const char *dir, int &fd)
{
    fd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err != ENOENT)
            ERROR_AT("refused to use [%s] as the backup directory: not a directory reached without a link (%m)", dir);
        errno = err;
        return -1;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0) {
        const int err = errno;
        ERROR_AT("refused to use [%s] as the backup directory: fstat failed (%m)", dir);
        close(fd);
        fd = -1;
        errno = err;
        return -1;
    }
    return PrivateDir(st) ? 1 : 0;
}

// Whoever else may write into the directory could plant or swap the backups and the marker that
// the restore puts into the boot partition.
int RefuseBackupDir(const char *dir, int fd)
{
    struct stat st{};
    fstat(fd, &st);
    ERROR_AT("refused to use [%s] as the backup directory: owned by uid %u, mode %04o", dir,
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
    close(fd);
    errno = EPERM;
    return -1;
}

// Whether the upgrade volume is a directory only root may write: only there is a name in it ours
// to move.
bool VolumeIsPrivate()
{
    struct stat st{};
    return stat(gszUpgradeVolume, &st) == 0 && PrivateDir(st);
}

// Moves dir aside under a fresh name beside it ("dir.XXXXXX"), as it stands.
bool MoveAside(const char *dir, const char *why)
{
    char aside[VEXA_BOOT_PATH_SIZE];
    if (!VEXABootFormat(aside, sizeof aside, "%s.XXXXXX", dir) || mkdtemp(aside) == nullptr) {
        ERROR_AT("cannot make a fresh name beside [%s] (%m)", dir);
        return false;
    }
    // Renamed over the empty directory just made, which nobody else can have taken meanwhile.
    if (rename(dir, aside) != 0) {
        const int err = errno;
        if (rmdir(aside) != 0)
            ERROR_AT("fail to remove [%s] (%m)", aside);
        errno = err;
        ERROR_AT("fail to move [%s] aside to [%s] (%m)", dir, aside);
        return false;
    }
    ERROR_AT("[%s] %s: moved aside to [%s] as it was, a fresh backup is taken", dir, why, aside);
    const vlibc::UniqueFd volume(open(gszUpgradeVolume, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (volume.get() < 0 || fsync(volume.get()) != 0)
        ERROR_AT("fail to sync %s (%m)", gszUpgradeVolume);
    return true;
}

bool BackupDirPath(char (&dir)[VEXA_BOOT_PATH_SIZE])
{
    if (VEXABootFormat(dir, sizeof dir, "%s/%s", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR))
        return true;
    errno = ENAMETOOLONG;
    return false;
}

} // namespace

int VEXABootBackupDirOpen()
{
    char dir[VEXA_BOOT_PATH_SIZE];
    if (!BackupDirPath(dir))
        return -1;
    int fd = -1;
    const int opened = OpenBackupDir(dir, fd);
    if (opened < 0)
        return -1;
    return opened == 1 ? fd : RefuseBackupDir(dir, fd);
}

int VEXABootBackupDirMake()
{
    char dir[VEXA_BOOT_PATH_SIZE];
    if (!BackupDirPath(dir)) {
        ERROR_AT("backup directory name too long on [%s]", gszUpgradeVolume);
        return -1;
    }
    for (bool fresh = false;; fresh = true) {
        // mode & ~umask: never more than 0700, also under a permissive umask.
        if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
            ERROR_AT("cannot make [%s] (%m)", dir);
            return -1;
        }
        int fd = -1;
        const int opened = OpenBackupDir(dir, fd);
        if (opened < 0) {
            if (errno == ENOENT)
                ERROR_AT("[%s] went away after it was made", dir);
            return -1;
        }
        if (opened == 1)
            return fd;
        if (fresh || !VolumeIsPrivate())
            return RefuseBackupDir(dir, fd);
        close(fd);
        if (!MoveAside(dir, "could be written by others"))
            return -1;
    }
}

int VEXABootBackupDirRenew()
{
    char dir[VEXA_BOOT_PATH_SIZE];
    if (!BackupDirPath(dir) || !MoveAside(dir, "holds backups a later update may still need"))
        return -1;
    return VEXABootBackupDirMake();
}

int VEXABootMarkerRead(int dirFd, VEXABootRecord &record)
{
    const vlibc::UniqueFd fd(OpenRegularAt(dirFd, VEXA_BOOT_BACKUP_MARKER));
    if (fd.get() < 0) {
        if (errno == ENOENT)
            return 0;
        ERROR_AT("cannot read the marker [%s/%s/%s] (%m)", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR,
                 VEXA_BOOT_BACKUP_MARKER);
        return -1;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ERROR_AT("cannot read the marker [%s/%s/%s] (%m)", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR,
                     VEXA_BOOT_BACKUP_MARKER);
            return -1;
        }
        if (text.size() + static_cast<std::size_t>(n) > kRecordMaxBytes) {
            ERROR_AT("the marker [%s/%s/%s] is too long for a record", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR,
                     VEXA_BOOT_BACKUP_MARKER);
            return -2;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    if (!ParseRecord(text, record)) {
        ERROR_AT("the marker [%s/%s/%s] holds no record of the files backed up", gszUpgradeVolume,
                 VEXA_BOOT_BACKUP_DIR, VEXA_BOOT_BACKUP_MARKER);
        return -2;
    }
    return 1;
}

bool VEXABootMarkerWrite(int dirFd, const VEXABootRecord &record)
{
    std::string text;
    for (const VEXABootRecordEntry &entry : record)
        text += entry.name + ' ' + ContentText(entry.backedUp) + ' ' + ContentText(entry.found) + ' ' +
                ContentText(entry.installed) + '\n';
    bool written = SyncFd(dirFd, true);
    if (written && unlinkat(dirFd, kMarkerTemporary, 0) != 0 && errno != ENOENT)
        written = false;
    if (written) {
        const vlibc::UniqueFd fd(
            openat(dirFd, kMarkerTemporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        written = fd.get() >= 0 && WriteAll(fd.get(), text) && fsync(fd.get()) == 0;
    }
    written = written && renameat(dirFd, kMarkerTemporary, dirFd, VEXA_BOOT_BACKUP_MARKER) == 0 && SyncFd(dirFd, false);
    if (!written) {
        ERROR_AT("fail to write %s/%s/%s (%m)", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR, VEXA_BOOT_BACKUP_MARKER);
        if (unlinkat(dirFd, kMarkerTemporary, 0) != 0 && errno != ENOENT)
            ERROR_AT("fail to remove %s/%s/%s (%m)", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR, kMarkerTemporary);
    }
    return written;
}

bool VEXABootMarkerClear(int dirFd)
{
    if (renameat(dirFd, VEXA_BOOT_BACKUP_MARKER, dirFd, VEXA_BOOT_BACKUP_RECORD) != 0) {
        if (errno == ENOENT)
            return true;
        ERROR_AT("fail to clear %s/%s/%s (%m)", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR, VEXA_BOOT_BACKUP_MARKER);
        return false;
    }
    if (!SyncFd(dirFd, false)) {
        ERROR_AT("fail to sync %s/%s (%m)", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR);
        return false;
    }
    return true;
}

int VEXABootMarkerReinstate(int dirFd)
{
    if (renameat(dirFd, VEXA_BOOT_BACKUP_RECORD, dirFd, VEXA_BOOT_BACKUP_MARKER) != 0) {
        if (errno == ENOENT)
            return 0;
        ERROR_AT("fail to set %s/%s/%s (%m)", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR, VEXA_BOOT_BACKUP_MARKER);
        return -1;
    }
    if (!SyncFd(dirFd, false)) {
        ERROR_AT("fail to sync %s/%s (%m)", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR);
        return -1;
    }
    return 1;
}

bool VEXABootMarkerRemove(int dirFd)
{
    bool removed = true;
    for (const char *name : {VEXA_BOOT_BACKUP_MARKER, VEXA_BOOT_BACKUP_RECORD}) {
        if (unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) {
            ERROR_AT("fail to remove %s/%s/%s (%m)", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR, name);
            removed = false;
        }
    }
    if (removed && !SyncFd(dirFd, false)) {
        ERROR_AT("fail to sync %s/%s (%m)", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR);
        removed = false;
    }
    return removed;
}

bool VEXABootMarkerNoteInstall(const char *name, VEXABootContent content)
{
    const vlibc::UniqueFd dir(VEXABootBackupDirOpen());
    VEXABootRecord record;
    // No backup directory of root's, or no marker: this run took no backup to keep.
    if (dir.get() < 0)
        return true;
    const int read = VEXABootMarkerRead(dir.get(), record);
    if (read != 1)
        return read == 0;
    VEXABootRecordEntry *entry = VEXABootRecordFind(record, name);
    if (entry == nullptr || entry->installed == content)
        return true;
    entry->installed = content;
    return VEXABootMarkerWrite(dir.get(), record);
}

int VEXABootRestoreTemporaries(bool remove)
{
    constexpr std::string_view kSuffix = ".restore";
    const vlibc::UniqueDir dir(opendir(VEXA_BOOT_MOUNT));
    if (!dir) {
        ERROR_AT("cannot read [%s] (%m)", VEXA_BOOT_MOUNT);
        return -1;
    }
    int removed = 0;
    bool failed = false;
    while (const dirent *entry = readdir(dir.get())) {
        const std::string_view name(entry->d_name);
        if (name.size() <= kSuffix.size() + 1 || name.front() != '.' || !name.ends_with(kSuffix) ||
            !VEXABootNameIsPlain(name.substr(1, name.size() - kSuffix.size() - 1)))
            continue;
        if (!remove) {
            ++removed;
            continue;
        }
        if (unlinkat(dirfd(dir.get()), entry->d_name, 0) != 0) {
            ERROR_AT("fail to remove [%s/%s] (%m)", VEXA_BOOT_MOUNT, entry->d_name);
            failed = true;
            continue;
        }
        ERROR_AT("removed [%s/%s], left by an interrupted restore", VEXA_BOOT_MOUNT, entry->d_name);
        ++removed;
    }
    return failed ? -1 : removed;
}
