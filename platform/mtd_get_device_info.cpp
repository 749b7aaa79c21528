#include "internal_mtd.h"
#include "vexa/mtd.h"

#include <sys/ioctl.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

int VEXAMTDGetDeviceInfo(const char *szDevice, void *pBuffer, unsigned int length)
{
    if (szDevice == nullptr || pBuffer == nullptr || length < sizeof(mtd_info_user)) {
        syslog(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    std::memset(pBuffer, 0, length);

    vexa_internal::MtdDevice device(szDevice, O_RDONLY);
    if (!device.Ok()) {
        syslog(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", __func__, __LINE__, device.OpenErrno());
        return -1;
    }
    if (ioctl(device.Fd(), MEMGETINFO, pBuffer) < 0) {
        int error = errno;
        syslog(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", __func__, __LINE__, error);
        return -1;
    }
    return 0;
}
