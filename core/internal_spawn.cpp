#include "internal_spawn.h"

#include "internal_lock_table.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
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

// Every signal the caller does not ignore goes to default in the child, as exec
// sets it in a forked child; an ignored one stays ignored there. Unasked, the C
// library leaves its own signals (32 and 33) ignored in a spawned child, and
// "ignored" survives exec. sigfillset and sigaddset leave those two out, so the
// set starts with every bit.
int SetDefaultSignals(posix_spawnattr_t *pAttr)
{
    sigset_t set;
    memset(&set, 0xff, sizeof(set));
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction action {};
        if (sigaction(sig, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
            sigdelset(&set, sig);
        }
    }
    return posix_spawnattr_setsigdefault(pAttr, &set);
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
    const int savedErrno = errno;
    if (m_error == 0) {
        m_error = SetDefaultSignals(&m_attr);
    }
    if (m_error == 0) {
        m_error = posix_spawnattr_setflags(&m_attr, static_cast<short>(m_flags | POSIX_SPAWN_SETSIGDEF));
    }
    if (m_error != 0) {
        errno = savedErrno;
        return m_error;
    }
    const int error = ProgramCannotStart(m_szDir, szPath);
    errno = savedErrno;
    if (error != 0) {
        return error;
    }
    return posix_spawn(pPid, szPath, &m_actions, &m_attr, argv, envp);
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
