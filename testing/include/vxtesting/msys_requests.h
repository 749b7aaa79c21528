#pragma once
// The eight-partition flash driver's requests, carried to the emulated flash.
//
// The driver's three requests on "/dev/mtd0" all state an argument size of 4 whatever the
// argument is: 'M' 0x18 (format) passes the unit count itself instead of a pointer, 'M' 0x19
// (partition) points to eight 32-bit unit counts and 'M' 0x1a (table) to sixteen 32-bit words.
// The kernel's FUSE ioctl path copies exactly the stated size from and to the pointer, so these
// requests cannot reach an emulated device as they are. In a test program the adaptor plays the
// driver's part of the kernel: it rewrites the three requests into forms whose size field is true
// (the emulator serves those, FlashLayout::msysRequests) and passes every other request unchanged
// to the kernel.
//
// Use: VXT_MSYS_REQUESTS_ADAPTOR(); once at file scope of a test program. It defines ioctl() for
// that program only; code linked into it (the product's flash units included) then reaches the
// emulator through its real ioctl calls.

#include <sys/ioctl.h>

#include <cstdarg>

namespace vxt {

// The driver's request numbers as the product issues them.
inline constexpr unsigned long kMSysFormatRequest = 0x40044D18ul;
inline constexpr unsigned long kMSysPartitionRequest = 0x40044D19ul;
inline constexpr unsigned long kMSysGetTableRequest = 0x80044D1Aul;

// ioctl(fd, request, arg) with the three driver requests rewritten; errno as the kernel sets it.
int MSysIoctl(int fd, unsigned long request, void *arg);

}  // namespace vxt

#define VXT_MSYS_REQUESTS_ADAPTOR()                                         \
    extern "C" int ioctl(int fd, unsigned long request, ...) noexcept       \
    {                                                                       \
        va_list args;                                                       \
        va_start(args, request);                                            \
        void *arg = va_arg(args, void *);                                   \
        va_end(args);                                                       \
        return ::vxt::MSysIoctl(fd, request, arg);                          \
    }                                                                       \
    static_assert(true)
