#pragma once
// Shared by the units of the recover patch: the names it is built and put in place under on the
// system partition, and the earlier recover patch set aside on the upgrade volume where the two
// cannot stand on the system partition at once.

// The recover patch and the names beside it, on the system partition mounted on "/tmpRoot".
struct UPDTRecoverPaths {
    char szDir[1024] = {};     // the recover patch
    char szParent[1024] = {};  // "/.vexa"
    char szNew[1024] = {};     // the new one while it is built and waits for the run's result
    char szOld[1024] = {};     // the one it replaces, for a moment, where two names cannot be exchanged
    char szBack[1024] = {};    // the earlier one while it is copied back from the volume
};

bool UPDTRecoverPathsFormat(UPDTRecoverPaths &paths);

// rename(2) with its failure logged.
bool UPDTRecoverRename(const char *szFrom, const char *szTo);
// Whether anything stands at the name (a link is not followed).
bool UPDTRecoverExists(const char *szPath);

// Removes a directory tree on the system partition; false (logged) when something is left.
bool UPDTRecoverRemoveTree(const char *szPath);

// Sets the earlier recover patch aside to make room: copies it beside the patch directory on a
// file system of its own that keeps what it holds over a power cut, syncs and judges the copy,
// records it, and only then takes the earlier one from its place. True when it waits there; false
// (logged) when it stays at its place and nothing of the attempt is left.
bool UPDTRecoverAsideMake(const UPDTRecoverPaths &paths);

enum class UPDTRecoverAside {
    kNone,     // nothing was set aside
    kSettled,  // what was set aside is settled: the record is gone
    kWaiting,  // the earlier recover patch waits aside and is not at its place: it could not be put back
    kUnknown,  // what stands at the record's name cannot be read: nothing may be set aside
};

// Settles what a run set aside, whichever run it was: when a recover patch stands at its place (the
// earlier one, or a new one put there once its run's placement had finished), the copy aside and
// the record go; otherwise the earlier one is put back first, never a new one that is not in place.
UPDTRecoverAside UPDTRecoverAsideSettle(const UPDTRecoverPaths &paths);

// Whether a record says that a run set something aside.
bool UPDTRecoverAsidePending();
