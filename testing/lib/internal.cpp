// Process and file helpers of the fixture.
#include "internal.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

extern char** environ;

namespace vxt::detail {

// Keeps both the message and the numeric code; for example, step "open /x" with ENOENT gives "open
// /x: No such file or directory (errno 2)".
void ThrowErrno(const std::string& step, int err)
{
    throw std::runtime_error(step + ": " + std::strerror(err) + " (errno " + std::to_string(err) + ")");
}

namespace {

// Owns both ends of a close-on-exec pipe and closes whichever are still open at destruction;
// CloseEnd sets an end to -1 so it is not closed twice.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe()
    {
        if (pipe2(fd, O_CLOEXEC) != 0)
            ThrowErrno("pipe", errno);
    }
    ~Pipe()
    {
        for (int f : fd)
            if (f >= 0)
                close(f);
    }
    void CloseEnd(int i)
    {
        if (fd[i] >= 0)
            close(fd[i]);
        fd[i] = -1;
    }
};

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, std::string_view argv0,
                         const std::vector<std::string>& extraEnv)
{
    Pipe out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Destroys the file actions on every exit from the function, including the throws below.
    std::unique_ptr<posix_spawn_file_actions_t, int (*)(posix_spawn_file_actions_t*)> guard(
        &actions, posix_spawn_file_actions_destroy);
    // Standard input comes from /dev/null and the pipes' write ends become the child's outputs;
    // the dup2 copies do not carry O_CLOEXEC, so only the original descriptors close at exec.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);

    // argv[0] names the executable to run, while args[0] carries the name the program sees.
    std::string name = argv0.empty() ? argv.at(0) : std::string(argv0);
    std::vector<char*> args;
    args.push_back(name.data());
    for (size_t i = 1; i < argv.size(); ++i)
        args.push_back(const_cast<char*>(argv[i].c_str()));
    args.push_back(nullptr);

    std::vector<char*> env;
    // The child gets this process's environment followed by extraEnv; a key present in both
    // appears twice.
    for (char** e = environ; *e != nullptr; ++e)
        env.push_back(*e);
    for (const auto& kv : extraEnv)
        env.push_back(const_cast<char*>(kv.c_str()));
    env.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), env.data());
    if (rc != 0)
        ThrowErrno("start " + argv[0], rc);
    // The parent closes its write ends so that each read end reports end of file once the child
    // and its descendants close theirs; otherwise the loop below would never end.
    out.CloseEnd(1);
    err.CloseEnd(1);

    ProcessResult result;
    pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    // Counts the outputs still open; poll skips an entry whose fd has been set negative.
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            ThrowErrno("poll outputs of " + argv[0], errno);
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[8192];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            // End of file or a read error closes that output for the loop.
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            sinks[i]->append(buf, static_cast<size_t>(n));
        }
    }
    int status = 0;
    // The child is reaped only after both outputs end, so it is never left blocked writing to a
    // full pipe while the parent waits for it.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            ThrowErrno("wait for " + argv[0], errno);
    }
    // For example, a child killed by SIGKILL (9) reports 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string ReadWholeFile(const std::filesystem::path& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        ThrowErrno("open " + path.string(), errno);
    std::string content;
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // Reads continue in 64 KiB chunks until end of file, and interrupted reads are retried;
        // errno is saved before close so the thrown error names the read failure.
        if (n < 0) {
            int e = errno;
            close(fd);
            ThrowErrno("read " + path.string(), e);
        }
        if (n == 0)
            break;
        content.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return content;
}

namespace {

// Removes everything under path, depth first. Names are collected and the directory is closed
// before anything is removed, so the listing is never read while it changes. Entries are examined
// with lstat, so symbolic links are unlinked rather than followed. An entry on a device other than
// dev is a mount point, and it throws EBUSY instead of being entered.
void RemoveBelow(const std::string& path, dev_t dev)
{
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(path.c_str()), closedir);
    if (!d)
        ThrowErrno("open directory " + path, errno);
    std::vector<std::string> names;
    while (dirent* e = readdir(d.get())) {
        std::string n = e->d_name;
        if (n != "." && n != "..")
            names.push_back(n);
    }
    d.reset();
    for (const auto& n : names) {
        const std::string p = path + "/" + n;
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            ThrowErrno("stat " + p, errno);
        if (st.st_dev != dev)
            ThrowErrno("remove " + p + " (a mount point)", EBUSY);
        if (S_ISDIR(st.st_mode)) {
            chmod(p.c_str(), 0700);   // the overlay's own work directory has mode 000
            RemoveBelow(p, dev);
            if (rmdir(p.c_str()) != 0)
                ThrowErrno("rmdir " + p, errno);
        } else if (unlink(p.c_str()) != 0) {
            ThrowErrno("unlink " + p, errno);
        }
    }
}

}  // namespace

void RemoveTree(const std::filesystem::path& path)
{
    struct stat st;
    // A path that does not exist counts as already removed.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return;
        ThrowErrno("stat " + path.string(), errno);
    }
    if (S_ISDIR(st.st_mode)) {
        // The top directory's device is the one every entry below it must share.
        RemoveBelow(path, st.st_dev);
        if (rmdir(path.c_str()) != 0)
            ThrowErrno("rmdir " + path.string(), errno);
    } else if (unlink(path.c_str()) != 0) {
        ThrowErrno("unlink " + path.string(), errno);
    }
}

}  // namespace vxt::detail
