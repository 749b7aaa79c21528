#pragma once
// What a test cannot have when its programs run under a user-mode emulator (the ARM build's
// tests under qemu-user, which the build states as VXT_USER_MODE_EMULATOR). Each macro skips the
// current test with one line naming the reason there, and does nothing on a native run.

#include <gtest/gtest.h>

#if defined(VXT_USER_MODE_EMULATOR)
// The emulator passes on only the requests (ioctl) it knows: the MTD requests and the appliance
// drivers' own fail with ENOSYS before they reach the emulated flash or hardware-control driver.
#define VXT_NEEDS_DEVICE_REQUESTS() \
    GTEST_SKIP() << "qemu-user does not forward the MTD and hardware-control requests to emulated devices"
#else
#define VXT_NEEDS_DEVICE_REQUESTS() static_cast<void>(0)
#endif

#if defined(VXT_USER_MODE_EMULATOR)
// The emulator accepts a limit on the address space but does not apply it, since its own
// allocations would fail under it.
#define VXT_NEEDS_MEMORY_LIMITS() \
    GTEST_SKIP() << "qemu-user accepts RLIMIT_AS but does not apply it to the programs it runs"
#else
#define VXT_NEEDS_MEMORY_LIMITS() static_cast<void>(0)
#endif

#if defined(VXT_USER_MODE_EMULATOR)
// A child forked by a guest with several threads running can stop for good inside the emulator
// before it reaches exec (seen as a child waiting on a lock of the emulator's, at no processor
// time); it then holds the test's output open, and the whole run waits on it.
#define VXT_NEEDS_THREADED_FORKS() \
    GTEST_SKIP() << "qemu-user can leave a child forked by a guest with several threads stuck before its exec"
#else
#define VXT_NEEDS_THREADED_FORKS() static_cast<void>(0)
#endif
