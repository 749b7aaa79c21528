#pragma once
// Resolution of a path whose every step is judged: what root installs or runs must come from where
// nobody else could have put it or changed it.
#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

// The components of a path, in order, without empty ones ("a//b/" gives "a", "b").
std::vector<std::string> VLIBCPathComponents(std::string_view text);

// Only these owners are trusted: root, and the effective user the process runs as.
bool VLIBCOwnerIsTrusted(uid_t uid);
// True when neither the group nor others may write the entry.
bool VLIBCOnlyOwnerWrites(const struct stat &st);

// Resolves szPath (relative to the working directory, or absolute) component by component, reading
// each symbolic link itself, and judges every directory passed and every link followed: its
// directory must keep others from replacing it (a trusted owner, and no write for others, or
// sticky with the entry's owner trusted). A name that is missing counts as missing only where
// nobody else could add it (a directory of a trusted owner that nobody else may write). A trailing
// slash asks for a directory, as the kernel has it. True with *resolved the link-free absolute
// path; false with errno ENOENT for a missing name (not logged), EACCES for a refused step, ELOOP
// for more links than the kernel follows, ENOTDIR, or the system's errno (each logged).
bool VLIBCTrustedPathResolve(const char *szPath, std::string *resolved);
