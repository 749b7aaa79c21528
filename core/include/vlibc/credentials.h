#pragma once
// Switching a root process to the user, group and supplementary groups of a
// user: effective ids only (root can be regained) or real, effective and saved
// ids for good. The guarded forms first regain root and refuse when they cannot.

#include <pwd.h>
#include <string>
#include <sys/types.h>

bool ResetSupplementaryGroups(const char *szUser, gid_t gid);
bool ResetEffectiveCredentials(uid_t uid, gid_t gid);
bool IsEffectiveOnlyGroup(uid_t uid, gid_t gid);

bool ResetCredentialsImpl(struct passwd pw, bool fEffectiveOnly);
bool ResetCredentialsByNameImpl(const char *szUser, bool fEffectiveOnly);
bool ResetCredentialsByNameImpl(const std::string &strUser, bool fEffectiveOnly);
bool ResetCredentialsByExecutableImpl(const char *szPath, bool fFollowLinks);
bool ResetCredentialsByExecutableImpl(const std::string &strPath, bool fFollowLinks);

bool ResetCredentials(struct passwd pw, bool fEffectiveOnly);
bool ResetCredentialsByName(const char *szUser, bool fEffectiveOnly);
bool ResetCredentialsByName(const std::string &strUser, bool fEffectiveOnly);
bool ResetCredentialsByExecutable(const char *szPath, bool fFollowLinks);
bool ResetCredentialsByExecutable(const std::string &strPath, bool fFollowLinks);
