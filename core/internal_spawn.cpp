#include "internal_spawn.h"

#include "internal_lock_table.h"

#include <cerrno>
#include <fcntl.h>

VlibcSpawn::VlibcSpawn()
{
    m_fActions = posix_spawn_file_actions_init(&m_actions) == 0;
    m_fAttr = posix_spawnattr_init(&m_attr) == 0;
    if (!m_fActions || !m_fAttr) {
        m_error = ENOMEM;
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
    }
}

void VlibcSpawn::NewSession()
{
    m_flags |= POSIX_SPAWN_SETSID;
}

void VlibcSpawn::CloseLockFiles()
{
    int rgFds[VLIBC_LOCK_TABLE_ROWS];
    const int count = VLIBCFileLockTableOpenFds(rgFds);
    for (int i = 0; i < count; ++i) {
        Close(rgFds[i]);
    }
}

int VlibcSpawn::Run(const char *szPath, char *const argv[], char *const envp[], pid_t *pPid)
{
    if (m_error == 0 && m_flags != 0) {
        m_error = posix_spawnattr_setflags(&m_attr, m_flags);
    }
    if (m_error != 0) {
        return m_error;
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
