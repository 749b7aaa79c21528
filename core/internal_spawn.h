#pragma once
// Starting a program without copying the caller: posix_spawn, whose child
// shares the caller's memory until the program runs, costs the same whatever
// the caller's size, where a fork copies its page tables. Only descriptor
// set-up (also closing every descriptor from a number up), a new session and
// a working directory fit in between; a child that
// must do more (credentials, priority, an ignored SIGCHLD, a second fork) is
// still forked. Like every forked child (the lock table's fork handler), a
// spawned child closes the calling thread's lock files before anything else.
// The program cannot tell the two apart: it gets the caller's descriptors,
// signal mask and ignored signals, and every other signal at default, as
// exec leaves them in a forked child.

#include <cstdarg>
#include <spawn.h>
#include <sys/types.h>

class VlibcSpawn {
public:
    VlibcSpawn();
    ~VlibcSpawn();
    VlibcSpawn(const VlibcSpawn &) = delete;
    VlibcSpawn &operator=(const VlibcSpawn &) = delete;

    // Steps for the child, run in the order they are added (after NewSession).
    void Close(int fd);
    void Dup2(int fd, int target); // fd == target: only close-on-exec is cleared
    void Chdir(const char *szPath); // szPath must outlive Run
    void CloseFrom(int fd); // every descriptor from fd up
    void NewSession();

    // 0 with the program's pid, or the error number: then the program does not
    // run and no child is left. A program exec would refuse is refused here,
    // before any child is made. The error number does not tell a child that
    // could not be made from a program that could not be started (an exec
    // short of memory fails as a clone does): the caller starts the program
    // from a forked copy instead, which answers as it always does.
    int Run(const char *szPath, char *const argv[], char *const envp[], pid_t *pPid);

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attr;
    bool m_fActions;
    bool m_fAttr;
    short m_flags = 0;
    int m_error = 0; // the first step that could not be recorded
    const char *m_szDir = nullptr; // where the child changes to before exec
};

// "/dev/null" read-write and close-on-exec, for the child's unpiped streams;
// -1 when it cannot be opened, and the streams then stay as they are.
int VLIBCSpawnOpenNull();

// {path, arguments..., NULL} from a NULL-ended list of arguments, to be freed
// with free(); NULL when it cannot be allocated. The strings are not copied.
const char **VLIBCSpawnArgv(const char *path, va_list args);
