#pragma once
// One run at a time: the lock that every invocation which writes what an upgrade run writes holds
// for its whole life.

// The lock file, in the directory of root's on the root file system that also keeps the record
// of an interrupted flash update. It is made once and stays; only the kernel's lock on it counts.
inline constexpr const char *UPDT_RUN_LOCK_NAME = "run.lock";

// Takes the run lock without waiting and keeps it until the process ends (a killed process loses
// it with its descriptors; programs the process starts do not inherit it). 0 when held; -1 with
// one system-log line when another process holds it, or when the directory or the file is not
// root's own (a link, another user's, a second name, not a regular file) or cannot be made.
int UPDTRunLockTake();
