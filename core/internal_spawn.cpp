#include "internal_spawn.h"

#include "internal_lock_table.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 0 when exec could start szPath, seen from szDir when the child changes
// there first (nullptr: the caller's directory); otherwise the error number
// exec gives for it. A spawn reports exec's failure only where the kernel
// makes the child share the caller's memory until exec; where it is given a
// plain fork (user-mode emulators) the child would just exit, and a program
// that cannot be started would read as one that ran and failed.
int ProgramCannotStart(const char *szDir, const char *szPath)
{
    int dirFd = AT_FDCWD;
    if (szDir && szPath[0] != '/') {
        dirFd = open(szDir, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd == -1) {
            return errno;
        }
    }
    int error = 0;
    struct stat st {};
    if (faccessat(dirFd, szPath, X_OK, AT_EACCESS) != 0) {
        error = errno;
    } else if (fstatat(dirFd, szPath, &st, 0) != 0) {
        error = errno;
    } else if (!S_ISREG(st.st_mode)) {
        error = EACCES; // what exec says of a directory or a device
    }
    if (dirFd != AT_FDCWD) {
        close(dirFd);
    }
    return error;
}

} // namespace

VlibcSpawn::VlibcSpawn()
{
    m_fActions = posix_spawn_file_actions_init(&m_actions) == 0;
    m_fAttr = posix_spawnattr_init(&m_attr) == 0;
    if (!m_fActions || !m_fAttr) {
        m_error = ENOMEM;
    }
    int rgFds[VLIBC_LOCK_TABLE_ROWS];
    const int count = VLIBCFileLockTableOpenFds(rgFds);
    for (int i = 0; i < count; ++i) {
        Close(rgFds[i]);
    }
}

VlibcSpawn::~VlibcSpawn()
{
    const int savedErrno = errno;
    if (m_fActions) {
        posix_spawn_file_actions_destroy(&m_actions);
    }
    if (m_fAttr) {
        posix_spawnattr_destroy(&m_attr);
    }
    errno = savedErrno;
}

void VlibcSpawn::Close(int fd)
{
    if (m_error == 0) {
        m_error = posix_spawn_file_actions_addclose(&m_actions, fd);
    }
}

void VlibcSpawn::Dup2(int fd, int target)
{
    if (m_error == 0) {
        m_error = posix_spawn_file_actions_adddup2(&m_actions, fd, target);
    }
}

void VlibcSpawn::Chdir(const char *szPath)
{
    if (m_error == 0) {
        m_error = posix_spawn_file_actions_addchdir_np(&m_actions, szPath);
        m_szDir = szPath;
    }
}

void VlibcSpawn::CloseFrom(int fd)
{
    if (m_error == 0) {
        m_error = posix_spawn_file_actions_addclosefrom_np(&m_actions, fd);
    }
}

void VlibcSpawn::NewSession()
{
    m_flags |= POSIX_SPAWN_SETSID;
}

int VlibcSpawn::Run(const char *szPath, char *const argv[], char *const envp[], pid_t *pPid)
{
    if (m_error == 0 && m_flags != 0) {
        m_error = posix_spawnattr_setflags(&m_attr, m_flags);
    }
    if (m_error != 0) {
        return m_error;
    }
    const int savedErrno = errno;
    const int error = ProgramCannotStart(m_szDir, szPath);
    errno = savedErrno;
    if (error != 0) {
        return error;
    }
    return posix_spawn(pPid, szPath, &m_actions, &m_attr, argv, envp);
}

bool VLIBCSpawnMadeNoChild(int error)
{
    return error == EAGAIN || error == ENOMEM;
}

int VLIBCSpawnOpenNull()
{
    return open("/dev/null", O_RDWR | O_CLOEXEC);
}

const char **VLIBCSpawnArgv(const char *path, va_list args)
{
    va_list counting;
    va_copy(counting, args);
    size_t count = 0;
    while (va_arg(counting, const char *)) {
        ++count;
    }
    va_end(counting);

    auto **argv = static_cast<const char **>(calloc(count + 2, sizeof(const char *)));
    if (argv) {
        argv[0] = path;
        for (size_t i = 1; i <= count; ++i) {
            argv[i] = va_arg(args, const char *);
        }
    }
    return argv;
}
