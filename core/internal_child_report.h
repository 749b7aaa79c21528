#pragma once
// What a forked child meets between its fork and its exec, told to its parent. Another thread of
// the caller may have held a lock of the C library (the system log's, the environment's, the
// allocator's) at the fork, and the child has no thread to release it: until exec the child makes
// system calls only. So it cannot log: it sends what went wrong through a pipe, and the parent
// writes the log line.
//
// The parent never reads the pipe to its end: the end comes only once every holder of the other
// end has closed it, and a child that another thread of the caller forks while the pipe is open
// holds it too, until it runs a program or ends, which may be never. So the parent reads what is
// there once the child that sends has ended (after its wait), or before that without waiting.

#include <vector>

// What went wrong in the child, each with the errno of the failed call.
enum class VlibcChildEvent : int {
    kSecondFork,  // the second fork of a daemon start
    kGroups,      // the supplementary groups of a credential switch
    kKeepOnExec,  // clearing close-on-exec of a pipe end already in place
};

struct VlibcChildNote {
    VlibcChildEvent event;
    int err;
};

class VlibcChildReport {
public:
    // The pipe; when it cannot be made the child's notes are lost, and the start goes on.
    VlibcChildReport();
    ~VlibcChildReport();
    VlibcChildReport(const VlibcChildReport &) = delete;
    VlibcChildReport &operator=(const VlibcChildReport &) = delete;

    // The child's end, -1 when there is none: a child that closes descriptors keeps this one.
    int WriteFd() const { return m_writeFd; }
    // Child only, async-signal-safe.
    void Send(VlibcChildEvent event, int err) const;
    // A child that goes on without exec: drops both ends. Async-signal-safe.
    void CloseInChild();

    // Parent, once the child is made (or could not be made): only the child holds its end now.
    void CloseWriteEnd();
    // Parent: the notes there now, without waiting for more. After the wait for the child that
    // sends (or, for a daemon start, for its first child), that is all it sent; a note read once
    // is not read again.
    std::vector<VlibcChildNote> Collect();

private:
    int m_readFd = -1;
    int m_writeFd = -1;
};
