#include "internal_boot.h"

#include "internal_digest.h"
#include "mtd_patch.h"
#include "updt/state.h"
#include "vlibc/log.h"
#include "vlibc/scoped.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <span>
#include <utility>
#include <cstdarg>
#include <cstdio>
#include <cstring>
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

bool VEXABootContentOf(int dirFd, const char *name, VEXABootContent &content)
{
    const vlibc::UniqueFd fd(openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st{};
    if (fd.get() < 0) {
        if (errno != ENOENT)
            return false;
        content = {};
        return true;
    }
    if (fstat(fd.get(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return false;
    }
    std::array<std::byte, 64 * 1024> buffer;
    std::uint64_t digest = UPDT_DIGEST_SEED;
    std::uint64_t size = 0;
    for (;;) {
        const ssize_t n = read(fd.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        digest = UPDTDigestBytes(std::span(buffer.data(), static_cast<std::size_t>(n)), digest);
        size += static_cast<std::uint64_t>(n);
    }
    content = {true, size, digest};
    return true;
}

namespace {

// The size an item holds for a file that was not there: no file can be that long.
constexpr std::uint64_t kNoFile = UINT64_MAX;

std::optional<UPDT_RECORD> gRunRecord;

} // namespace

UPDT_RECORD_ITEM VEXABootItem(std::string_view name, const VEXABootContent &content)
{
    return {std::string(name), 0, content.present ? content.size : kNoFile, content.present ? content.digest : 0};
}

VEXABootContent VEXABootItemContent(const UPDT_RECORD_ITEM &item)
{
    if (item.size == kNoFile)
        return {};
    return {true, item.size, item.digest};
}

const UPDT_RECORD *VEXABootRunRecord()
{
    return gRunRecord ? &*gRunRecord : nullptr;
}

void VEXABootRunRecordKeep(std::optional<UPDT_RECORD> record)
{
    gRunRecord = std::move(record);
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

// Whoever else may write into the directory could plant or swap the backups that the restore puts
// into the boot partition.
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
bool MoveAside(const char *dir)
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
    ERROR_AT("[%s] could be written by others: moved aside to [%s] as it was, a fresh backup is taken", dir, aside);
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
        if (!MoveAside(dir))
            return -1;
    }
}
