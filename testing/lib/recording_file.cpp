// A FUSE file that records every write.
#define FUSE_USE_VERSION 314
#include "vxtesting/recording_file.h"

#include "fuse_reply.h"
#include "internal.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vxt {

namespace {

constexpr fuse_ino_t kRootIno = 1;
constexpr fuse_ino_t kFileIno = 2;
constexpr char kFileName[] = "file";

}  // namespace

// Shared between the object and the FUSE handlers, which reach it through the session's userdata.
// The mutex guards content and writes, because the loop thread serves requests while the test
// reads them.
struct RecordingFile::State {
    std::string content;
    std::vector<RecordedWrite> writes;
    mutable std::mutex mutex;
    std::filesystem::path mountDir;
    fuse_session *session = nullptr;
    std::thread loop;

    // Builds attributes on each request: inode 1 is the root directory and any other inode is the
    // file, sized by content. The owner is this process's user and group.
    struct stat Attr(fuse_ino_t ino) const
    {
        struct stat st {};
        st.st_ino = ino;
        st.st_uid = getuid();
        st.st_gid = getgid();
        if (ino == kRootIno) {
            st.st_mode = S_IFDIR | 0755;
            st.st_nlink = 2;
        } else {
            st.st_mode = S_IFREG | 0644;
            st.st_nlink = 1;
            st.st_size = static_cast<off_t>(content.size());
        }
        return st;
    }
};

namespace {

using State = RecordingFile::State;

// Recovers the State that was passed as userdata to StartFuseMount.
State &Of(fuse_req_t req)
{
    return *static_cast<State *>(fuse_req_userdata(req));
}

void OnLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    State &s = Of(req);
    std::lock_guard lock(s.mutex);
    const bool found = parent == kRootIno && std::strcmp(name, kFileName) == 0;
    detail::ReplyEntry(req, found ? std::optional(s.Attr(kFileIno)) : std::nullopt);
}

void OnGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    State &s = Of(req);
    std::lock_guard lock(s.mutex);
    const bool known = ino == kRootIno || ino == kFileIno;
    detail::ReplyAttr(req, known ? std::optional(s.Attr(ino)) : std::nullopt);
}

void OnSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int toSet, fuse_file_info *)
{
    State &s = Of(req);
    std::lock_guard lock(s.mutex);
    // A size change truncates or zero-extends content and is not recorded as a write. Other
    // requested attributes are answered with the unchanged values.
    if (ino != kFileIno)
        return (void)fuse_reply_err(req, EPERM);
    if (toSet & FUSE_SET_ATTR_SIZE)
        s.content.resize(static_cast<size_t>(attr->st_size));
    struct stat st = s.Attr(ino);
    fuse_reply_attr(req, &st, 0);
}

void OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    if (ino != kFileIno)
        return (void)fuse_reply_err(req, EISDIR);
    // No page cache: every write reaches the record as the program made it.
    fi->direct_io = 1;
    fuse_reply_open(req, fi);
}

void OnRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *)
{
    State &s = Of(req);
    std::lock_guard lock(s.mutex);
    // Clamps the range to content; for example, 10 bytes of content read at offset 8 with size 4
    // returns 2 bytes, and an offset past the end returns none.
    size_t begin = std::min(static_cast<size_t>(off), s.content.size());
    size_t n = std::min(size, s.content.size() - begin);
    fuse_reply_buf(req, s.content.data() + begin, n);
}

void OnWrite(fuse_req_t req, fuse_ino_t, const char *buf, size_t size, off_t off, fuse_file_info *)
{
    State &s = Of(req);
    std::lock_guard lock(s.mutex);
    const size_t at = static_cast<size_t>(off);
    // A write past the end zero-fills the gap; for example, 4 bytes of content written at offset
    // 10 with 3 bytes grows to 13. Every write is recorded with its offset and bytes, in the order
    // it arrives.
    if (s.content.size() < at + size)
        s.content.resize(at + size);
    std::memcpy(s.content.data() + at, buf, size);
    s.writes.push_back(RecordedWrite{static_cast<uint64_t>(off), std::string(buf, size)});
    fuse_reply_write(req, size);
}

void OnFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info *)
{
    // Acknowledges the sync at once, as content lives only in memory.
    fuse_reply_err(req, 0);
}

const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops ops{};
    ops.lookup = OnLookup;
    ops.getattr = OnGetattr;
    ops.setattr = OnSetattr;
    ops.open = OnOpen;
    ops.read = OnRead;
    ops.write = OnWrite;
    ops.fsync = OnFsync;
    return ops;
}();

}  // namespace

RecordingFile::RecordingFile(std::string content) : m_state(std::make_unique<State>())
{
    State &s = *m_state;
    s.content = std::move(content);
    std::string mountDir;
    // State lives behind the unique_ptr, so its address stays fixed for the handlers while the
    // object exists.
    s.session = detail::StartFuseMount("vxrecord", kOps, &s, mountDir, "recording file");
    s.mountDir = mountDir;
    // The loop serves requests until EndFuseMount ends the connection.
    s.loop = std::thread([session = s.session] { fuse_session_loop(session); });
}

RecordingFile::~RecordingFile()
{
    State &s = *m_state;
    // When the mount cannot be ended, the loop thread is detached and State is released rather
    // than freed, so the handlers that keep serving still have valid userdata.
    if (!detail::EndFuseMount(s.session, s.mountDir)) {
        fprintf(stderr, "recording file on %s still in use; left serving\n", s.mountDir.c_str());
        s.loop.detach();
        (void)m_state.release();
        return;
    }
    // Waits for the loop, frees the session and removes the mount directory.
    detail::FinishFuseMount(s.session, s.loop, s.mountDir);
}

std::string RecordingFile::Path() const
{
    return (m_state->mountDir / kFileName).string();
}

std::vector<RecordedWrite> RecordingFile::Writes() const
{
    // Returns copies taken under the lock, so callers can read them while the loop keeps serving
    // writes.
    std::lock_guard lock(m_state->mutex);
    return m_state->writes;
}

std::string RecordingFile::Content() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->content;
}

}  // namespace vxt
