#include "internal_child_report.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

VlibcChildReport::VlibcChildReport()
{
    const int savedErrno = errno;
    int rgFds[2];
    if (pipe2(rgFds, O_CLOEXEC) == 0) {
        // Only the parent's end never waits; the child's end is another open file.
        if (fcntl(rgFds[0], F_SETFL, O_NONBLOCK) == 0) {
            m_readFd = rgFds[0];
            m_writeFd = rgFds[1];
        } else {
            close(rgFds[0]);
            close(rgFds[1]);
        }
    }
    errno = savedErrno;
}

VlibcChildReport::~VlibcChildReport()
{
    const int savedErrno = errno;
    if (m_readFd >= 0) {
        close(m_readFd);
    }
    CloseWriteEnd();
    errno = savedErrno;
}

void VlibcChildReport::Send(VlibcChildEvent event, int err) const
{
    if (m_writeFd < 0) {
        return;
    }
    const VlibcChildNote note {event, err};
    // Far below PIPE_BUF: whole or not at all, beside the notes of any other sender.
    (void)!write(m_writeFd, &note, sizeof note);
}

void VlibcChildReport::CloseInChild()
{
    if (m_readFd >= 0) {
        close(m_readFd);
        m_readFd = -1;
    }
    CloseWriteEnd();
}

void VlibcChildReport::CloseWriteEnd()
{
    if (m_writeFd >= 0) {
        close(m_writeFd);
        m_writeFd = -1;
    }
}

std::vector<VlibcChildNote> VlibcChildReport::Collect()
{
    std::vector<VlibcChildNote> notes;
    if (m_readFd < 0) {
        return notes;
    }
    const int savedErrno = errno;
    for (;;) {
        VlibcChildNote note {};
        const ssize_t n = read(m_readFd, &note, sizeof note);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n != static_cast<ssize_t>(sizeof note)) {
            break; // nothing more now (EAGAIN), or the end
        }
        notes.push_back(note);
    }
    errno = savedErrno;
    return notes;
}
