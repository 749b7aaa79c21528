#include "vlibc/credentials.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <memory>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr int kLogPriority = LOG_AUTH | LOG_ERR;

// The text of an error number, in a zeroed buffer of the caller.
struct ErrorText {
    char buf[8192] = {};
    const char *operator()(int err) { return strerror_r(err, buf, sizeof buf); }
};

// A heap buffer for the user-database lookups, sized as the C library advises.
struct LookupBuffer {
    long size = 0;
    std::unique_ptr<char, decltype(&free)> data{nullptr, &free};

    bool Allocate()
    {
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

} // namespace

bool ResetSupplementaryGroups(const char *szUser, gid_t gid)
{
    if (!szUser || initgroups(szUser, gid) != 0) {
        const int err = szUser ? errno : EINVAL;
        ErrorText text;
        syslog(kLogPriority, "ERROR: initgroups(%s, %d) [%s]", szUser ? szUser : "(null)",
               static_cast<int>(gid), text(err));
        return false;
    }
    return true;
}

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

bool IsEffectiveOnlyGroup(uid_t /*uid*/, gid_t gid)
{
    return gid == 1;
}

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

bool ResetCredentialsByExecutableImpl(const char *szPath, bool fFollowLinks)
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
    // The file's group only chooses the kind of switch; the group set is the user's own.
    return ResetCredentialsImpl(pw, IsEffectiveOnlyGroup(st.st_uid, st.st_gid));
}

bool ResetCredentialsByExecutableImpl(const std::string &strPath, bool fFollowLinks)
{
    return ResetCredentialsByExecutableImpl(strPath.c_str(), fFollowLinks);
}

// Every guarded switch starts from root; after a permanent switch it cannot.
bool ResetCredentials(struct passwd pw, bool fEffectiveOnly)
{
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
