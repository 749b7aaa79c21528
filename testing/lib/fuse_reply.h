#pragma once
// Replies shared by the emulated files' FUSE handlers (whose unit defines FUSE_USE_VERSION).
#include <fuse_lowlevel.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

namespace vxt::detail {

// Answers a lookup with the node attr describes (its st_ino), or ENOENT when there is none.
inline void ReplyEntry(fuse_req_t req, const std::optional<struct stat> &attr)
{
    if (!attr)
        return (void)fuse_reply_err(req, ENOENT);
    fuse_entry_param e{};
    e.ino = attr->st_ino;
    e.attr = *attr;
    fuse_reply_entry(req, &e);
}

// Answers a getattr with attr, or ENOENT when there is no such node.
inline void ReplyAttr(fuse_req_t req, const std::optional<struct stat> &attr)
{
    if (!attr)
        return (void)fuse_reply_err(req, ENOENT);
    fuse_reply_attr(req, &*attr, 0);
}

}  // namespace vxt::detail
