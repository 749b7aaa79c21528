#include "internal_child_report.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

VlibcChildReport::VlibcChildReport()
{
    const int savedErrno = errno;
    int rgFds[2];
    if (pipe2(rgFds, O_CLOEXEC) == 0) {
        m_readFd = rgFds[0];
        m_writeFd = rgFds[1];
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
    // Far below PIPE_BUF and into a pipe nobody has written to yet: whole or not at all.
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

std::vector<VlibcChildNote> VlibcChildReport::Collect(bool fUntilExec)
{
    std::vector<VlibcChildNote> notes;
    if (m_readFd < 0) {
        return notes;
    }
    const int savedErrno = errno;
    for (;;) {
        if (!fUntilExec) {
            pollfd ready {m_readFd, POLLIN, 0};
            const int n = poll(&ready, 1, 0);
            if (n == -1 && errno == EINTR) {
                continue;
            }
            if (n != 1) {
                break;
            }
        }
        VlibcChildNote note {};
        const ssize_t n = read(m_readFd, &note, sizeof note);
        if (n == -1 && errno == EINTR) {
            continue;
        }
        if (n != static_cast<ssize_t>(sizeof note)) {
            break; // the end: every child holding the pipe ran its program or ended
        }
        notes.push_back(note);
    }
    errno = savedErrno;
    return notes;
}
