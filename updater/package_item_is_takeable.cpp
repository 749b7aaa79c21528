// What the packages step may move onto the volume.
#include <cstring>
#include <sys/stat.h>

#include "internal_post_action.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/scoped.h"

// Null arguments are refused; "packages" is taken when stat, which follows a link, finds a
// directory; any other item only when VLIBCFileOpenRegular returns a descriptor, which UniqueFd
// closes on return, with no line logged here.
bool UPDTPackageItemIsTakeable(const char *szName, const char *szPath)
{
    if (szName == nullptr || szPath == nullptr) {
        return false;
    }
    if (std::strcmp(szName, "packages") == 0) {
        struct stat st {};
        if (stat(szPath, &st) != 0 || !S_ISDIR(st.st_mode)) {
            ERROR_AT("refused to move %s: not a directory", szPath);
            return false;
        }
        return true;
    }
    const vlibc::UniqueFd archive(VLIBCFileOpenRegular(szPath, VLIBC_OPEN_TRUSTED));
    return archive.get() >= 0;
}
