#pragma once
// Internal pieces of the appliance-run launcher.
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace vxt::launcher {

// Exit status of the launcher's own failures, never used for the program's own status.
inline constexpr int kLauncherFailure = 125;

// Prints "appliance-run: STEP: strerror (errno N)" and exits with kLauncherFailure.
[[noreturn]] void Die(const std::string& step, int err);
// Same without an errno.
[[noreturn]] void DieMsg(const std::string& message);

// One rule of the system call 405 answer: a call whose first argument is `arg` (any argument
// when anyArg) returns 0 (errnoValue 0) or fails with errnoValue.
struct Syscall405Rule {
    bool anyArg = true;
    long arg = 0;
    int errnoValue = 0;
};
// Parses "ok", "errno:N" or a comma-separated list of "ARG=ok" / "ARG=errno:N".
bool ParseSyscall405(std::string_view text, std::vector<Syscall405Rule>& rules);
// Installs the filter in the calling process (inherited by its children and across exec).
void InstallSyscall405Filter(const std::vector<Syscall405Rule>& rules);
// Under a user-mode emulator: has the emulator preload `library` into every ARM program started
// from here on, answering as the rules say (no rule for an argument: ENOSYS, as natively).
void PreloadSyscall405Answer(const std::vector<Syscall405Rule>& rules, const std::string& library);

// File tree helpers working on host paths. None of them crosses into another mount.
// rootAttributes: give `to` the mode and owner of `from` (else `to` keeps its own).
void CopyTree(const std::string& from, const std::string& to, bool rootAttributes);
void RemoveContents(const std::string& dir);
void MakeDirs(const std::string& path, mode_t mode);

// Resolves an appliance path inside the merged root `root` (host path), following symlinks
// within that root. Missing parent directories are created when `create`.
std::string ResolveInRoot(const std::string& root, std::string_view path, bool followLast, bool create);

}  // namespace vxt::launcher
