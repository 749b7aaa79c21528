// Writes a service configuration layer: a temporary file beside the target, then a rename.
#include <fcntl.h>
#include <json-c/json.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "internal_arg.h"
#include "internal_servicecfg.h"
#include "vexa/fs.h"
#include "vexa/service.h"
#include "vlibc/error.h"
#include "vlibc/log.h"

namespace {

// Owns the temporary file: until it has been renamed onto the target, every return removes it.
class TempFile {
public:
    explicit TempFile(char *szName) : name_(szName), fd_(mkstemp(szName)) {}
    ~TempFile()
    {
        const int saved = errno;
        if (fd_ >= 0) {
            close(fd_);  // the content was synced before the rename; nothing is lost here
            if (!renamed_) {
                unlink(name_);
            }
        }
        errno = saved;
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    int Fd() const { return fd_; }
    void Renamed() { renamed_ = true; }

private:
    const char *name_;
    int fd_;
    bool renamed_ = false;
};

}  // namespace

int VEXAServiceCfgRootObjectWrite(const char *szPath, json_object *pObj)
{
    if (szPath == nullptr) {
        VEXA_ARG_FAILED("((void *)0) != szPath");
        return -1;
    }
    if (pObj == nullptr) {
        VEXA_ARG_FAILED("NULL != pObj");
        return -1;
    }
    std::string dirCopy(szPath);
    const char *szDir = dirname(dirCopy.data());
    if (szDir == nullptr) {
        ERROR_AT("faild to get dir path [%s]", szPath);
        return -1;
    }
    if (VEXAFSMkdirP(szDir, nullptr, 1, 0, 0, 0755) != 0 && errno != EEXIST) {
        ERROR_AT("VEXAFSMkdirP(%s) failed. " VLIBC_ERROR_FMT " (%m)", szDir, VLIBC_ERROR_ARGS);
        return -1;
    }

    char szTemp[kServiceCfgPathSize];
    const int n = std::snprintf(szTemp, sizeof szTemp, "%s.XXXXXX", szPath);
    if (n < 0 || static_cast<size_t>(n) >= sizeof szTemp) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);  // no name for the temporary: it cannot be created
        return -1;
    }
    TempFile temp(szTemp);
    if (temp.Fd() < 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return -1;
    }
    if (json_object_to_file_ext(szTemp, pObj, JSON_C_TO_STRING_PRETTY) != 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
        return -1;
    }
    // The content must be on storage before the rename makes it the configuration: a power cut
    // must leave the old file or the new one, never an empty one. Readers never see the
    // temporary's private mode either.
    if (fsync(temp.Fd()) != 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_WRITE);
        return -1;
    }
    if (fchmod(temp.Fd(), 0644) != 0) {
        ERROR_AT("Fail to chmod [%s]. errno=%m", szTemp);
        VLIBC_ERROR_SET(VLIBC_ERR_SYSCALL);
        return -1;
    }
    if (rename(szTemp, szPath) != 0) {
        VLIBC_ERROR_SET(VLIBC_ERR_RENAME);
        return -1;
    }
    temp.Renamed();
    return 0;
}

int VEXAServiceCfgRootObjectSet(const char *szService, json_object *pObj, int layer)
{
    if (szService == nullptr || pObj == nullptr) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char szPath[kServiceCfgPathSize];
    if (VEXAServiceCfgConfigPathGet(layer, szService, szPath, sizeof szPath) != 0) {
        return -1;
    }
    if (!ServiceCfgPathFits(szPath, sizeof szPath)) {
        VLIBC_ERROR_SET(VLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    return VEXAServiceCfgRootObjectWrite(szPath, pObj);
}
