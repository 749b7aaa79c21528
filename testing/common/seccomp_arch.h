#pragma once
// The audit architecture that a seccomp filter of this machine's programs checks first: a filter
// meant for native system call numbers must not judge another architecture's calls.

#include <linux/audit.h>

namespace vxt {

#if defined(__x86_64__)
inline constexpr unsigned kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned kNativeArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
inline constexpr unsigned kNativeArch = AUDIT_ARCH_ARM;
#else
#error "add the audit architecture of this machine"
#endif

}  // namespace vxt
