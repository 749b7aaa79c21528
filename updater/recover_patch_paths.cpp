// The names the recover patch is built and put in place under on the system partition, and the
// steps on them that both of its units take.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "internal_post_action.h"
#include "internal_recover_patch.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"

namespace {

constexpr char kRecoverRoot[] = "/tmpRoot";
// Joined into szDir as "/tmpRoot/.vexa/patch"; szNew, szOld and szBack add ".new", ".old" and
// ".back" to it.
constexpr char kRecoverSubdir[] = "/.vexa/patch";

}  // namespace

bool UPDTRecoverRename(const char *szFrom, const char *szTo)
{
    if (rename(szFrom, szTo) != 0) {
        // errno is saved before the log call, which may change it.
        const int err = errno;
        ERROR_AT("rename %s to %s failed, errno=%d (%s)", szFrom, szTo, err, strerror(err));
        return false;
    }
    return true;
}

bool UPDTRecoverExists(const char *szPath)
{
    struct stat64 st {};
    // lstat64 does not follow a link, so a link counts as existing even when it names nothing.
    return lstat64(szPath, &st) == 0;
}

bool UPDTRecoverRemoveTree(const char *szPath)
{
    if (!UPDTRecoverExists(szPath)) {
        return true;
    }
    // The path is checked again afterwards, so a zero status with the path still standing is still
    // a failure.
    const int status = VLIBCProcExec("/bin/rm", "-rf", szPath, nullptr, nullptr);
    if (status != 0 || UPDTRecoverExists(szPath)) {
        ERROR_AT("fail to clear vexa boot folder (%s). WEXITSTATUS()=%d", szPath, status);
        return false;
    }
    return true;
}

bool UPDTRecoverPathsFormat(UPDTRecoverPaths &paths)
{
    if (!UPDTFormat(paths.szDir, "%s%s", kRecoverRoot, kRecoverSubdir) ||
        !UPDTFormat(paths.szNew, "%s.new", paths.szDir) || !UPDTFormat(paths.szOld, "%s.old", paths.szDir) ||
        !UPDTFormat(paths.szBack, "%s.back", paths.szDir)) {
        return false;
    }
    // szParent is szDir cut at its last slash, "/tmpRoot/.vexa"; szDir always starts with "/", so
    // strrchr finds one.
    std::snprintf(paths.szParent, sizeof paths.szParent, "%s", paths.szDir);
    *std::strrchr(paths.szParent, '/') = '\0';
    return true;
}
