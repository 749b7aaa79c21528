// Sends a hardware event: one command on the second serial line on models that
// have it, else a request to the hardware-control driver.
#include "vexa/external.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "vlibc/conf.h"
#include "vlibc/proc.h"

namespace {

// An event code, the bytes written on the serial line for it, and the microseconds slept before
// the line is opened.
struct SerialCommand {
    int code;
    std::string_view bytes;
    useconds_t pause;   // before the line is opened
};

// Searched before the fallback below. Only 0x5301 and 0x5302 carry a pause: 1.2 s and 0.6 s.
constexpr SerialCommand kSerialCommands[] = {
    {0x4002, "4", 0},       {0x4003, "5", 0},       {0x5100, "B", 0},   {0x5101, "@", 0},
    {0x5102, "A", 0},       {0x5200, "8", 0},       {0x5201, ":", 0},   {0x5202, ";", 0},
    {0x5203, "7", 0},       {0x5204, "9", 0},       {0x5205, "LA1", 0}, {0x5206, "LA2", 0},
    {0x5207, "LA3", 0},     {0x5301, "3", 1200000}, {0x5302, "2", 600000},
    {0x5400, "1", 0},       {0x5500, "q", 0},       {0x5600, "p", 0},   {0x5700, "s", 0},
    {0x5701, "r", 0},       {0x5800, "u", 0},       {0x5801, "t", 0},
};

// A single NUL byte. A string_view over it has size 1, so one byte is still written, where ""
// would give size 0.
constexpr char kNul[1] = {'\0'};

// Codes outside the table are chosen by their second byte. For example, 0x0805 gives (0x0805 >> 8)
// & 0xFF = 0x08 and so sends "8". 0x1103 gives 0x11 and so sends ";". Anything else sends the NUL
// byte.
SerialCommand SerialCommandOf(int code)
{
    for (const SerialCommand &c : kSerialCommands)
        if (c.code == code)
            return c;
    switch ((code >> 8) & 0xFF) {
    case 0x08:
    case 0x10:
        return {code, "8", 0};
    case 0x09:
    case 0x11:
        return {code, ";", 0};
    default:
        return {code, std::string_view(kNul, 1), 0};
    }
}

// The line is opened and closed on each call. The result is 0 only when every byte of the command
// is written.
int SendSerial(int code)
{
    const SerialCommand command = SerialCommandOf(code);
    if (command.pause != 0)
        usleep(command.pause);
    const int fd = open(VEXA_UART2_DEVICE, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        syslog(LOG_ERR, "open uart2 error, error=(%d)%s", error, strerror(error));
        return -1;
    }
    int result = -1;
    // If setup fails, result stays -1 and nothing is logged.
    if (VLIBCUartSetup(fd) == 0) {
        errno = 0;
        const ssize_t n = VLIBCProcWrite(fd, command.bytes.data(), command.bytes.size());
        // A command cut short is not delivered.
        if (n == static_cast<ssize_t>(command.bytes.size())) {
            result = 0;
        } else {
            const int error = errno;
            syslog(LOG_ERR, "write to uart2 error, error=(%d)%s", error, strerror(error));
        }
    }
    close(fd);
    return result;
}

// Copies at most len bytes and at most sizeof event.data - 1, stopping at the first NUL, so the
// last byte always stays NUL. With len 100 and a 32-byte data field, up to 31 bytes are copied.
// event.len still carries the caller's len.
int SendToDriver(int code, int len, const void *pData)
{
    VEXA_HW_EVENT event{};
    event.code = code;
    event.len = len;
    if (pData != nullptr) {
        const size_t limit = std::min<size_t>(static_cast<size_t>(len), sizeof event.data - 1);
        const char *szData = static_cast<const char *>(pData);
        std::memcpy(event.data, szData, strnlen(szData, limit));
    }
    event.data[sizeof event.data - 1] = '\0';
    const int fd = VEXABiosOpen();
    if (fd < 0)
        return -1;
    const int result = ioctl(fd, VEXA_BIOS_HW_EVENT, &event);
    // ioctl's errno is kept across close, so the caller sees the ioctl's error.
    const int error = errno;
    close(fd);
    errno = error;
    return result;
}

}  // namespace

// A null pData is accepted only with len 0. The serial path uses neither len nor pData beyond
// these checks.
int VEXAHWEventSend(int code, int len, const void *pData)
{
    if (pData == nullptr && len != 0)
        return -1;
    const bool serial = VLIBCConfSupportUart2() != 0;
    // A negative length sends nothing, on either path.
    if (len < 0)
        return 0;
    return serial ? SendSerial(code) : SendToDriver(code, len, pData);
}
