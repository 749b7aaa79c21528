#pragma once
// The prepared fork of VLIBCProcForkWithFlags, for the helpers that run a program from its child.
// Whatever the child's steps need (its environment, the lock-file table, the descriptor limit) is
// made before the fork, so that the child only makes system calls until its caller takes over.

#include "internal_child_report.h"

#include <sys/types.h>

// VLIBCProcForkWithFlags(flags) for valid flags. The child keeps the report's end open through
// VLIBC_FORK_CLOSE_ALL_FDS (it is close-on-exec), and a daemon's first child sends a failed second
// fork there (kSecondFork); the parent's own copy of the end is closed before this returns. The
// caller collects the notes and logs them with VLIBCForkLogNote. pReport may be null.
// fRunsProgram: the child (a daemon's grandchild) runs a program before anything else; a daemon's
// first child then ends only once it has (or has ended), so that when this returns in the parent
// everything the grandchild sent is in the report. Without it the first child ends at once: the
// grandchild may go on for ever without a program.
pid_t VLIBCForkPrepared(int flags, VlibcChildReport *pReport, bool fRunsProgram);

// The log line of a note of the fork's own; false for a note of another kind.
bool VLIBCForkLogNote(const VlibcChildNote &note);
