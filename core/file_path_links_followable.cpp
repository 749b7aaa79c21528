// Applies the rule for following a symbolic link to every component of a path as given, so that
// a directory entered through the path was not chosen by another user's planted link, whatever
// the kernel's own setting.
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "vlibc/file.h"

int VLIBCFilePathLinksFollowable(const char *szPath)
{
    if (szPath == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const std::string_view path(szPath);
    const int savedErrno = errno;
    size_t at = 0;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end > at) {
            const std::string prefix(path.substr(0, end));
            struct stat st {};
            // What does not exist (yet) is for the step that uses the path to report.
            if (lstat(prefix.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && VLIBCFileLinkFollowFlag(prefix.c_str()) < 0) {
                return -1;
            }
        }
        at = end + 1;
    }
    errno = savedErrno;
    return 0;
}
