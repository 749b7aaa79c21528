#pragma once
// Shared by the MTD units: a device descriptor tied to a scope, and the start of a request.

#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <unistd.h>

#include <cerrno>

namespace vexa_internal {

// Opens the device at construction and keeps the errno of a failed open; the
// destructor closes it and leaves errno as it was.
class MtdDevice {
public:
    MtdDevice(const char *szPath, int flags) : m_fd(open(szPath, flags | O_CLOEXEC)), m_openErrno(m_fd < 0 ? errno : 0) {}
    ~MtdDevice()
    {
        if (m_fd >= 0) {
            int saved = errno;
            close(m_fd);
            errno = saved;
        }
    }
    MtdDevice(const MtdDevice &) = delete;
    MtdDevice &operator=(const MtdDevice &) = delete;

    bool Ok() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    int OpenErrno() const { return m_openErrno; }

private:
    int m_fd;
    int m_openErrno;
};

// The common start of a request on a device opened for writing: a failed open is logged and,
// given pInfo, the device's geometry is read into it (MEMGETINFO). The log lines name the
// request's function and the line it was made at. false when the request cannot go on.
bool MtdRequestStart(const MtdDevice &device, const char *szDevice, mtd_info_user *pInfo, const char *szFunc,
                     int line);

}  // namespace vexa_internal
