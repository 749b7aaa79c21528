#pragma once
// Helpers shared by the fixture's units.
#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

struct fuse_session;
struct fuse_lowlevel_ops;

namespace vxt::detail {

// Unmounts dir, served by a loop thread of this process through session, and ends the
// connection so that the loop returns. False when nothing could end it (the loop then keeps
// serving and must be left alone).
// Mounts a FUSE file system named name on a fresh directory "/tmp/NAME.XXXXXX" (set in mountDir)
// and returns its session, which the caller serves with fuse_session_loop. Throws, naming what,
// when it cannot be mounted; nothing is left behind then.
fuse_session *StartFuseMount(const std::string &name, const fuse_lowlevel_ops &ops, void *userdata,
                             std::string &mountDir, const std::string &what);

bool EndFuseMount(fuse_session *session, const std::filesystem::path &dir);

// Once the mount is gone and the loop returns: waits for loop, then frees session and removes
// dir.
void FinishFuseMount(fuse_session *session, std::thread &loop, const std::filesystem::path &dir);

// Throws std::runtime_error "STEP: strerror (errno N)".
[[noreturn]] void ThrowErrno(const std::string& step, int err);

struct ProcessResult {
    int status = -1;   // exit status, or 128+N when killed by signal N
    std::string out;
    std::string err;
};
// Runs argv (argv[0] is the program path; argv0 replaces the name the program sees when not
// empty) with standard input from /dev/null, both outputs captured and extraEnv ("K=V") added to
// the environment.
ProcessResult RunProcess(const std::vector<std::string>& argv, std::string_view argv0 = {},
                         const std::vector<std::string>& extraEnv = {});

std::string ReadWholeFile(const std::filesystem::path& path);
// Removes a tree without ever descending into another mount.
void RemoveTree(const std::filesystem::path& path);

}  // namespace vxt::detail
