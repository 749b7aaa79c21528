// Starting a FUSE mount on a fresh temporary directory, served by the caller's loop thread.
#define FUSE_USE_VERSION 314
#include "internal.h"
#include "../common/processor_claim.h"

#include <fuse_lowlevel.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace vxt::detail {

fuse_session *StartFuseMount(const std::string &name, const fuse_lowlevel_ops &ops, void *userdata,
                             std::string &mountDir, const std::string &what)
{
    // The serving thread and whatever this process starts (dd, the updater in a sandbox) keep to
    // one processor: every request is answered where it was asked. Claimed once, for the life of
    // the test program; inside a sandbox the launcher has claimed it already.
    static const int processorClaim = KeepToOneProcessor();
    (void)processorClaim;
    std::string dirTemplate = "/tmp/" + name + ".XXXXXX";
    if (!mkdtemp(dirTemplate.data()))
        throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));

    std::vector<std::string> args{name, "-o", "fsname=" + name + ",subtype=" + name};
    // Root's mount must be reachable by the sandboxed programs, which may run as other users.
    if (geteuid() == 0)
        args.back() += ",allow_other";
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_session *session = fuse_session_new(&fargs, &ops, sizeof ops, userdata);
    fuse_opt_free_args(&fargs);
    if (!session) {
        rmdir(dirTemplate.c_str());
        throw std::runtime_error("fuse_session_new failed");
    }
    if (fuse_session_mount(session, dirTemplate.c_str()) != 0) {
        fuse_session_destroy(session);
        rmdir(dirTemplate.c_str());
        throw std::runtime_error("cannot mount the " + what + " on " + dirTemplate +
                                 " (needs /dev/fuse and root or fusermount3)");
    }
    mountDir = dirTemplate;
    return session;
}

}  // namespace vxt::detail
