/*
 * Gives the process the user, group and supplementary groups of a passwd entry, a named user, or a
 * file's owner, and logs failures to syslog under LOG_AUTH. Each public ResetCredentials* call
 * first returns the effective IDs to 0, then runs its *Impl form, which sets groups, then group,
 * then user. The owner switch is split: VLIBCOwnerSwitchPrepare does every lookup and allocation
 * and fills a VlibcOwnerSwitch. VLIBCOwnerSwitchApply only makes system calls, so it can run in a
 * forked child. VLIBCOwnerSwitchLogGroups logs its groups failure later.
 */
#include "vlibc/credentials.h"

#include "../../internal_credentials.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <memory>
#include <new>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kLogPriority = LOG_AUTH | LOG_ERR;

// The text of an error number, in a zeroed buffer of the caller.
struct ErrorText {
    // The text is the returned pointer, not buf: this strerror_r form returns char* and may point
    // to a static string instead.
    char buf[8192] = {};
    const char *operator()(int err) { return strerror_r(err, buf, sizeof buf); }
};

// A heap buffer for the user-database lookups, sized as the C library advises.
struct LookupBuffer {
    long size = 0;
    std::unique_ptr<char, decltype(&free)> data{nullptr, &free};

    bool Allocate()
    {
        // sysconf gives -1 when no size is advised; 16384 bytes is used then.
        size = sysconf(_SC_GETPW_R_SIZE_MAX);
        if (size == -1) {
            size = 16384;
        }
        data.reset(static_cast<char *>(malloc(static_cast<size_t>(size))));
        if (!data) {
            const int err = errno;
            ErrorText text;
            syslog(kLogPriority, "ERROR: malloc(%ld) [%s]", size, text(err));
            return false;
        }
        return true;
    }
};

void LogGroups(const char *szUser, gid_t gid, int err)
{
    ErrorText text;
    syslog(kLogPriority, "ERROR: initgroups(%s, %d) [%s]", szUser, static_cast<int>(gid), text(err));
}

// The groups initgroups(szUser, gid) would set: the user's groups with its own, at most as many as
// the system takes. 0, or the errno of the failure.
int UserGroups(const char *szUser, gid_t gid, std::vector<gid_t> *pGroups)
{
    // A limit of 0 or -1 means no cap is applied below.
    const long limit = sysconf(_SC_NGROUPS_MAX);
    int size = 32;
    try {
        // The count asked for grows with every try; the user database may change in between.
        for (int tries = 0; tries < 8; ++tries) {
            pGroups->resize(static_cast<size_t>(size));
            int count = size;
            // When the array is too small, getgrouplist fails and sets count to the number needed.
            // With size 32 and a user in 40 groups, the next try resizes to 40.
            if (getgrouplist(szUser, gid, pGroups->data(), &count) >= 0) {
                if (limit > 0 && count > limit) {
                    count = static_cast<int>(limit);
                }
                pGroups->resize(static_cast<size_t>(count));
                return 0;
            }
            // A failure that asks for no more room cannot be cured by retrying.
            if (count <= size) {
                return EINVAL;
            }
            size = count;
        }
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
    // Eight tries that each needed more room than the last.
    return EAGAIN;
}

} // namespace

bool ResetSupplementaryGroups(const char *szUser, gid_t gid)
{
    // A null name is logged as "(null)" with EINVAL; otherwise initgroups' errno is logged.
    if (!szUser || initgroups(szUser, gid) != 0) {
        LogGroups(szUser ? szUser : "(null)", gid, szUser ? errno : EINVAL);
        return false;
    }
    return true;
}

// Passing -1 leaves the real and saved IDs untouched, so a saved root ID still allows a later
// switch back. A call is skipped when the ID already matches.
bool ResetEffectiveCredentials(uid_t uid, gid_t gid)
{
    // The group goes first: once the user is no longer root it could not be changed.
    if (getegid() != gid && setresgid(static_cast<gid_t>(-1), gid, static_cast<gid_t>(-1)) != 0) {
        return false;
    }
    if (geteuid() != uid && setresuid(static_cast<uid_t>(-1), uid, static_cast<uid_t>(-1)) != 0) {
        return false;
    }
    return true;
}

// The uid is ignored: only a file group ID of 1 gives an effective-only switch.
bool IsEffectiveOnlyGroup(uid_t /*uid*/, gid_t gid)
{
    return gid == 1;
}

// In the full switch all three IDs of group and user are set alike, so root cannot be regained
// afterward.
bool ResetCredentialsImpl(struct passwd pw, bool fEffectiveOnly)
{
    if (!ResetSupplementaryGroups(pw.pw_name, pw.pw_gid)) {
        return false;
    }
    if (fEffectiveOnly) {
        return ResetEffectiveCredentials(pw.pw_uid, pw.pw_gid);
    }
    if (setresgid(pw.pw_gid, pw.pw_gid, pw.pw_gid) != 0) {
        return false;
    }
    return setresuid(pw.pw_uid, pw.pw_uid, pw.pw_uid) == 0;
}

bool ResetCredentialsByNameImpl(const char *szUser, bool fEffectiveOnly)
{
    LookupBuffer buffer;
    if (!buffer.Allocate()) {
        return false;
    }
    struct passwd pw {};
    struct passwd *pFound = nullptr;
    // A NULL name has no entry; the lookup itself must not see it.
    const int rc = szUser ? getpwnam_r(szUser, &pw, buffer.data.get(), static_cast<size_t>(buffer.size), &pFound)
                          : 0;
    // pFound stays null both for an unknown name (rc 0) and for a failed lookup (rc nonzero). The
    // message tells the two apart.
    if (!pFound) {
        ErrorText text;
        syslog(kLogPriority, "ERROR: getpwnam(%s) [%s]", szUser ? szUser : "(null)",
               rc != 0 ? text(rc) : "Name not found");
        return false;
    }
    return ResetCredentialsImpl(pw, fEffectiveOnly);
}

bool ResetCredentialsByNameImpl(const std::string &strUser, bool fEffectiveOnly)
{
    return ResetCredentialsByNameImpl(strUser.c_str(), fEffectiveOnly);
}

// fFollowLinks chooses stat or lstat, so the owner is that of the link's target or of the link
// itself. The group set is computed here with UserGroups instead of initgroups, so Apply only
// needs setgroups.
bool VLIBCOwnerSwitchPrepare(const char *szPath, bool fFollowLinks, VlibcOwnerSwitch *pSwitch)
{
    if (!szPath) {
        syslog(kLogPriority, "ERROR: path shall NOT be NULL");
        return false;
    }
    struct stat st {};
    if ((fFollowLinks ? stat(szPath, &st) : lstat(szPath, &st)) != 0) {
        const int err = errno;
        ErrorText text;
        syslog(kLogPriority, "ERROR: stat(%s) [%s]", szPath, text(err));
        return false;
    }
    LookupBuffer buffer;
    if (!buffer.Allocate()) {
        return false;
    }
    struct passwd pw {};
    struct passwd *pFound = nullptr;
    const int rc = getpwuid_r(st.st_uid, &pw, buffer.data.get(), static_cast<size_t>(buffer.size), &pFound);
    if (!pFound) {
        ErrorText text;
        syslog(kLogPriority, "ERROR: getpwuid(%d) [%s]", static_cast<int>(st.st_uid),
               rc != 0 ? text(rc) : "UID not found");
        return false;
    }
    const int err = UserGroups(pw.pw_name, pw.pw_gid, &pSwitch->groups);
    if (err != 0) {
        LogGroups(pw.pw_name, pw.pw_gid, err);
        return false;
    }
    try {
        // Copying the name may allocate; running out is logged as a groups failure with ENOMEM.
        pSwitch->user = pw.pw_name;
    } catch (const std::bad_alloc &) {
        LogGroups(pw.pw_name, pw.pw_gid, ENOMEM);
        return false;
    }
    pSwitch->uid = pw.pw_uid;
    pSwitch->gid = pw.pw_gid;
    // The file's group only chooses the kind of switch; the group set is the user's own.
    pSwitch->fEffectiveOnly = IsEffectiveOnlyGroup(st.st_uid, st.st_gid);
    return true;
}

// *pGroupsErr is nonzero only when setgroups failed, so only that failure can be logged afterward.
// Other failures return -1 with it at 0, and nothing is logged.
int VLIBCOwnerSwitchApply(const VlibcOwnerSwitch &ownerSwitch, int *pGroupsErr)
{
    *pGroupsErr = 0;
    // In a forked child the C library's forms of these calls have no other thread to tell.
    if (setgroups(ownerSwitch.groups.size(), ownerSwitch.groups.data()) != 0) {
        *pGroupsErr = errno;
        return -1;
    }
    if (ownerSwitch.fEffectiveOnly) {
        return ResetEffectiveCredentials(ownerSwitch.uid, ownerSwitch.gid) ? 0 : -1;
    }
    if (setresgid(ownerSwitch.gid, ownerSwitch.gid, ownerSwitch.gid) != 0) {
        return -1;
    }
    return setresuid(ownerSwitch.uid, ownerSwitch.uid, ownerSwitch.uid) == 0 ? 0 : -1;
}

void VLIBCOwnerSwitchLogGroups(const VlibcOwnerSwitch &ownerSwitch, int err)
{
    LogGroups(ownerSwitch.user.c_str(), ownerSwitch.gid, err);
}

// Only a groups failure of the apply step is logged here.
bool ResetCredentialsByExecutableImpl(const char *szPath, bool fFollowLinks)
{
    VlibcOwnerSwitch ownerSwitch;
    if (!VLIBCOwnerSwitchPrepare(szPath, fFollowLinks, &ownerSwitch)) {
        return false;
    }
    int groupsErr = 0;
    if (VLIBCOwnerSwitchApply(ownerSwitch, &groupsErr) != 0) {
        if (groupsErr != 0) {
            VLIBCOwnerSwitchLogGroups(ownerSwitch, groupsErr);
        }
        return false;
    }
    return true;
}

bool ResetCredentialsByExecutableImpl(const std::string &strPath, bool fFollowLinks)
{
    return ResetCredentialsByExecutableImpl(strPath.c_str(), fFollowLinks);
}

// Every guarded switch starts from root; after a permanent switch it cannot.
bool ResetCredentials(struct passwd pw, bool fEffectiveOnly)
{
    // Setting 0 succeeds only while one of the process's user IDs is still 0. After a full switch
    // it fails, and nothing else is changed.
    if (!ResetEffectiveCredentials(0, 0)) {
        syslog(kLogPriority, "ERROR: You shall not pass by ResetCredentials!");
        return false;
    }
    return ResetCredentialsImpl(pw, fEffectiveOnly);
}

bool ResetCredentialsByName(const char *szUser, bool fEffectiveOnly)
{
    if (!ResetEffectiveCredentials(0, 0)) {
        syslog(kLogPriority, "ERROR: You shall not pass by ResetCredentialsByName!");
        return false;
    }
    return ResetCredentialsByNameImpl(szUser, fEffectiveOnly);
}

bool ResetCredentialsByName(const std::string &strUser, bool fEffectiveOnly)
{
    return ResetCredentialsByName(strUser.c_str(), fEffectiveOnly);
}

bool ResetCredentialsByExecutable(const char *szPath, bool fFollowLinks)
{
    if (!ResetEffectiveCredentials(0, 0)) {
        syslog(kLogPriority, "ERROR: You shall not pass by ResetCredentialsByExecutable!");
        return false;
    }
    return ResetCredentialsByExecutableImpl(szPath, fFollowLinks);
}

bool ResetCredentialsByExecutable(const std::string &strPath, bool fFollowLinks)
{
    return ResetCredentialsByExecutable(strPath.c_str(), fFollowLinks);
}
