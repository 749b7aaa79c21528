#include "internal_boot.h"

#include "mtd_patch.h"
#include "updt/state.h"
#include "vlibc/log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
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

int VEXABootRun(const char *const argv[], const char *szAppendOutput, int stdinFd)
{
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return -1;
    int status = -1;
    const int input = stdinFd >= 0 ? posix_spawn_file_actions_adddup2(&actions, stdinFd, 0)
                                   : posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (input == 0 &&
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

bool MarkerPaths(char (&dir)[VEXA_BOOT_PATH_SIZE], char (&marker)[VEXA_BOOT_PATH_SIZE])
{
    return VEXABootFormat(dir, sizeof dir, "%s/%s", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR) &&
           VEXABootFormat(marker, sizeof marker, "%s/%s", dir, VEXA_BOOT_BACKUP_MARKER);
}

bool SyncDirectory(const char *dir, bool wholeVolume)
{
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = (wholeVolume ? syncfs(fd) : fsync(fd)) == 0;
    close(fd);
    return synced;
}

} // namespace

bool VEXABootMarkerPresent()
{
    char dir[VEXA_BOOT_PATH_SIZE], marker[VEXA_BOOT_PATH_SIZE];
    return MarkerPaths(dir, marker) && access(marker, F_OK) == 0;
}

bool VEXABootMarkerSet()
{
    char dir[VEXA_BOOT_PATH_SIZE], marker[VEXA_BOOT_PATH_SIZE];
    if (!MarkerPaths(dir, marker) || !SyncDirectory(dir, true)) {
        ERROR_AT("fail to sync %s/%s (%m)", gszUpgradeVolume, VEXA_BOOT_BACKUP_DIR);
        return false;
    }
    const int fd = open(marker, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    const bool written = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    if (!written || !SyncDirectory(dir, false)) {
        ERROR_AT("fail to write %s (%m)", marker);
        return false;
    }
    return true;
}

void VEXABootMarkerClear()
{
    char dir[VEXA_BOOT_PATH_SIZE], marker[VEXA_BOOT_PATH_SIZE];
    if (!MarkerPaths(dir, marker))
        return;
    if (unlink(marker) != 0) {
        if (errno != ENOENT)
            ERROR_AT("fail to remove %s (%m)", marker);
        return;
    }
    if (!SyncDirectory(dir, false))
        ERROR_AT("fail to sync %s (%m)", dir);
}
