#pragma once
// The switch to the credentials of a program file's owner, in two halves for a forked child: the
// look-ups (the file, the user database, the user's groups), which allocate, take the C library's
// locks and log, are made before the fork; the child then only makes the system calls.

#include <string>
#include <sys/types.h>
#include <vector>

struct VlibcOwnerSwitch {
    std::string user;          // the owner's name, for the log line of a failed group switch
    uid_t uid = 0;
    gid_t gid = 0;             // the owner's own group
    std::vector<gid_t> groups; // the supplementary groups initgroups would set
    bool fEffectiveOnly = false;
};

// Everything ResetCredentialsByExecutableImpl(szPath, fFollowLinks) looks up, with its log lines
// when it fails: true with *pSwitch filled, false (logged) when the switch cannot be made.
bool VLIBCOwnerSwitchPrepare(const char *szPath, bool fFollowLinks, VlibcOwnerSwitch *pSwitch);

// The switch itself, system calls only: async-signal-safe in a forked child. 0 when it was made;
// otherwise -1, with *pGroupsErr the errno of a failed setgroups (0 when a later step failed,
// which is not logged).
int VLIBCOwnerSwitchApply(const VlibcOwnerSwitch &ownerSwitch, int *pGroupsErr);

// The log line of a failed group switch (as initgroups' failure is logged), in the parent.
void VLIBCOwnerSwitchLogGroups(const VlibcOwnerSwitch &ownerSwitch, int err);
