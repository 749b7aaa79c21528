// The emulated hardware-control driver: a FUSE low-level file system with one file.
#define FUSE_USE_VERSION 314
#include "vxtesting/bios.h"

#include "fuse_reply.h"
#include "internal.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vxt {

namespace {

// FUSE always numbers its root directory inode 1. The single file under it is inode 2, named
// kName.
constexpr fuse_ino_t kRootIno = 1;
constexpr fuse_ino_t kDeviceIno = 2;
constexpr const char *kName = "vexabios";

}  // namespace

// _IOC packs direction, type 'K', number and argument size. The kernel's FUSE ioctl path copies
// exactly that size in and out, for example 308 bytes for kSetSchedule.
const unsigned BiosEmulator::kSetSchedule = _IOC(_IOC_READ | _IOC_WRITE, 'K', 0x13, 308);
const unsigned BiosEmulator::kEvent = _IOC(_IOC_READ | _IOC_WRITE, 'K', 0x01, 136);
const unsigned BiosEmulator::kGetClock = _IOC(_IOC_READ | _IOC_WRITE, 'K', 0x05, 7);

// Shared by the test thread and the FUSE loop thread. Only the first five fields are read under
// mutex; the mount fields are set in the constructor and used in the destructor.
struct BiosEmulator::State {
    mutable std::mutex mutex;
    std::array<uint8_t, 7> clock{};
    int openError = 0;
    std::map<unsigned, int> requestErrors;
    std::vector<BiosRequest> requests;
    int opens = 0;

    std::string mountDir;
    std::vector<std::pair<std::string, bool>> binds;   // target, created by us
    fuse_session *session = nullptr;
    std::thread loop;
};

namespace {

using State = BiosEmulator::State;

// The userdata is the State pointer passed to StartFuseMount, valid while the session lives.
State &Of(fuse_req_t req)
{
    return *static_cast<State *>(fuse_req_userdata(req));
}

struct stat Attr(fuse_ino_t ino)
{
    struct stat st {};
    st.st_ino = ino;
    // The file is 0666, so any user in the appliance may open it.
    st.st_mode = ino == kRootIno ? (S_IFDIR | 0755) : (S_IFREG | 0666);
    st.st_nlink = ino == kRootIno ? 2 : 1;
    return st;
}

void OnLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    const bool found = parent == kRootIno && std::strcmp(name, kName) == 0;
    detail::ReplyEntry(req, found ? std::optional(Attr(kDeviceIno)) : std::nullopt);
}

void OnGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    const bool known = ino == kRootIno || ino == kDeviceIno;
    detail::ReplyAttr(req, known ? std::optional(Attr(ino)) : std::nullopt);
}

void OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    State &s = Of(req);
    std::lock_guard lock(s.mutex);
    if (ino != kDeviceIno)
        return (void)fuse_reply_err(req, EISDIR);
    // A non-zero openError fails every open. Only successful opens are counted.
    if (s.openError != 0)
        return (void)fuse_reply_err(req, s.openError);
    ++s.opens;
    // direct_io makes reads and writes bypass the page cache.
    fi->direct_io = 1;
    fuse_reply_open(req, fi);
}

void OnIoctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *, fuse_file_info *, unsigned flags,
             const void *inBuf, size_t inSize, size_t outSize)
{
    State &s = Of(req);
    std::lock_guard lock(s.mutex);
    // Anything other than a 'K' request on the file, or a request on a directory, gets ENOTTY and
    // is not recorded.
    if (ino != kDeviceIno || (flags & FUSE_IOCTL_DIR) || _IOC_TYPE(cmd) != 'K')
        return (void)fuse_reply_err(req, ENOTTY);
    BiosRequest r;
    r.command = cmd;
    r.bytes.assign(static_cast<const uint8_t *>(inBuf), static_cast<const uint8_t *>(inBuf) + inSize);
    auto fault = s.requestErrors.find(cmd);
    r.error = fault != s.requestErrors.end() ? fault->second : 0;
    // Requests are recorded before any configured failure is returned, so failing calls appear in
    // Requests too.
    s.requests.push_back(r);
    if (r.error != 0)
        return (void)fuse_reply_err(req, r.error);
    // The reply echoes the input, cut or zero-padded to outSize. For kGetClock (7 bytes) the first
    // min(outSize, 7) bytes are the clock instead.
    std::vector<uint8_t> out(r.bytes);
    out.resize(outSize);
    if (cmd == BiosEmulator::kGetClock)
        std::memcpy(out.data(), s.clock.data(), std::min(out.size(), s.clock.size()));
    fuse_reply_ioctl(req, 0, out.data(), out.size());
}

// Only these four operations are served. Every other operation gets libfuse's default answer.
const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops ops{};
    ops.lookup = OnLookup;
    ops.getattr = OnGetattr;
    ops.open = OnOpen;
    ops.ioctl = OnIoctl;
    return ops;
}();

}  // namespace

BiosEmulator::BiosEmulator() : m_state(std::make_unique<State>())
{
    State &s = *m_state;
    std::string mountDir;
    s.session = detail::StartFuseMount("vxbios", kOps, &s, mountDir, "driver emulator");
    s.mountDir = mountDir;
    // The loop runs on its own thread until the destructor unmounts. It shares State with the test
    // thread through the mutex.
    s.loop = std::thread([session = s.session] { fuse_session_loop(session); });
}

BiosEmulator::~BiosEmulator()
{
    State &s = *m_state;
    // Binds are undone newest first, and only files that BindOver created are deleted.
    for (auto it = s.binds.rbegin(); it != s.binds.rend(); ++it) {
        umount2(it->first.c_str(), MNT_DETACH);
        if (it->second)
            unlink(it->first.c_str());
    }
    // The product closes the device after every call, so nothing keeps the
    // connection once the mount is gone and the loop returns.
    if (umount2(s.mountDir.c_str(), 0) != 0)
        umount2(s.mountDir.c_str(), MNT_DETACH);
    detail::FinishFuseMount(s.session, s.loop, s.mountDir);
}

std::string BiosEmulator::Device() const
{
    return m_state->mountDir + "/" + kName;
}

void BiosEmulator::BindOver(const std::string &target)
{
    State &s = *m_state;
    bool created = false;
    // A bind mount needs an existing target, so a missing one is created empty and removed again
    // if the mount fails.
    if (access(target.c_str(), F_OK) != 0) {
        int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot create " + target + ": " + strerror(errno));
        close(fd);
        created = true;
    }
    if (mount(Device().c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        int error = errno;
        if (created)
            unlink(target.c_str());
        throw std::runtime_error("cannot bind " + Device() + " over " + target + ": " + strerror(error));
    }
    s.binds.emplace_back(target, created);
}

void BiosEmulator::SetClock(std::array<uint8_t, 7> clock)
{
    std::lock_guard lock(m_state->mutex);
    m_state->clock = clock;
}

void BiosEmulator::FailOpen(int error)
{
    std::lock_guard lock(m_state->mutex);
    m_state->openError = error;
}

void BiosEmulator::FailRequest(unsigned command, int error)
{
    std::lock_guard lock(m_state->mutex);
    m_state->requestErrors[command] = error;
}

std::vector<BiosRequest> BiosEmulator::Requests() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->requests;
}

// Filters a locked snapshot, so requests arriving meanwhile are not included.
std::vector<BiosRequest> BiosEmulator::Requests(unsigned command) const
{
    std::vector<BiosRequest> matching;
    for (const auto &r : Requests())
        if (r.command == command)
            matching.push_back(r);
    return matching;
}

int BiosEmulator::Opens() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->opens;
}

void BiosEmulator::Clear()
{
    std::lock_guard lock(m_state->mutex);
    // Resets only the record. The clock, openError and requestErrors stay set.
    m_state->requests.clear();
    m_state->opens = 0;
}

}  // namespace vxt
