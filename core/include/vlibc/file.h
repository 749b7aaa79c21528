#pragma once
#include <stddef.h>
#include <stdio.h>
#include <sys/types.h>
// File operations. Key-value text files: one "key=value" entry per line, '#' or ';'
// first on a line for a comment, keys and values trimmed of blanks and one pair of
// double quotes, keys case-sensitive, the first line with a key counts.

// Flags of VLIBCFileGetKeyValue: take the last matching line that has a value.
inline constexpr unsigned VLIBC_KEY_VALUE_LAST = 0x1u;
// Flag of VLIBCFileGetKeyValue: the file is one root takes content from, opened with
// VLIBC_OPEN_TRUSTED.
inline constexpr unsigned VLIBC_KEY_VALUE_TRUSTED = 0x8u;

int VLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuffer, int size, unsigned flags);
int VLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue, const char *szFormat);
int VLIBCFileCheckKeyValue(const char *szPath, const char *szKey, const char *szExpected, int defaultValue);
int VLIBCFileLineKeyMatch(char *szLine, const char *szKey);

// File helpers: log lines, directory listing, pattern matching, regular-file test, touch.
struct VLIBC_STR_LIST;

// Flags of VLIBCFileEnumDir and VLIBCFileLineMatch: one word, each ignores the other's bits.
inline constexpr unsigned VLIBC_LINE_MATCH_PREFIX = 0x02u;   // the pattern starts the text
inline constexpr unsigned VLIBC_LINE_MATCH_SUFFIX = 0x04u;   // it ends the text (before its last line feed)
inline constexpr unsigned VLIBC_FILE_ENUM_DIR = 0x40u;       // list directories
inline constexpr unsigned VLIBC_FILE_ENUM_REG = 0x80u;       // list regular files (neither flag: both)
inline constexpr unsigned VLIBC_LINE_MATCH_NOCASE = 0x400u;  // compare the Unicode upper-case forms

int VLIBCErrorLogSet(const char *szPath, const char *szText);
int VLIBCFileEnumDir(const char *szDirectory, const char *szPattern, VLIBC_STR_LIST **ppList, unsigned flags);
int VLIBCFileLineMatch(const char *szText, const char *szPattern, unsigned flags);
int VLIBCFileIsRegular(const char *szPath);
int VLIBCFileTouch(const char *szPath);
// Moves the entry at szPath (of any kind, not followed) to a fresh name "<path>.XXXXXX" beside it,
// stored in szAside: 0, or -1 with errno set and the entry where it was.
int VLIBCFileMoveAside(const char *szPath, char *szAside, size_t size);
// Detaches another user's mount at szPath, a name in a shared directory such as /tmp: what the
// caller cannot look at although it may search the directory (EACCES: a FUSE file system of
// another user, mounted without allow_other; ENOTCONN: a FUSE mount whose server has ended, which
// serves nobody), or what lies on another device than the directory and was mounted by another
// user (a FUSE mount records its user). Root can neither rename nor remove a mount point, but it
// can detach one: each such mount found there is detached (umount2 with MNT_DETACH and
// UMOUNT_NOFOLLOW) and logged, and what it covered is then at the name again. The caller's own
// mounts stay. 0 when none stands there (any more); -1 (logged, errno set) when one stays.
int VLIBCFileDetachOthersMount(const char *szPath);
// The kind of entry a st_mode names, in words: "file", "directory", "symbolic link", "FIFO",
// "character device", "block device", "socket" or "file of unknown kind".
const char *VLIBCFileKindName(mode_t mode);

// Opens a file that comes from outside the program (a patch, a volume, a caller's root, /tmp)
// for reading. It never blocks: a FIFO, device, socket or directory at the path is refused with
// a log line, and never opened when it is there from the start. flags: 0 (a symbolic link is
// followed unless VLIBCFileLinkFollowFlag forbids it), O_NOFOLLOW to refuse any symbolic link
// at the path, or VLIBC_OPEN_TRUSTED (below). A close-on-exec descriptor with blocking reads, or -1 with
// errno set (ENOENT and the like from the system; EISDIR, ELOOP or EINVAL for a refused file).
int VLIBCFileOpenRegular(const char *szPath, int flags);
// Flag of VLIBCFileOpenRegular for what root installs or runs (a patch's files): every directory
// on the path and every link followed must lie where only root (or the effective user) could have
// put or changed it, a name missing where others may add it is refused, and the file opened must
// be theirs and writable by nobody else. Refusals are logged, errno EACCES.
inline constexpr int VLIBC_OPEN_TRUSTED = 0x40000000;
// The same, as a stream for reading; null with errno set.
FILE *VLIBCFileOpenRegularStream(const char *szPath, int flags);

// How to open a path that may lie in a sticky world-writable directory such as /tmp, where
// anyone may plant a symbolic link: -1 (logged, errno ELOOP) when a link stands there that the
// kernel's protected_symlinks rule forbids following (one in such a directory whose owner is
// neither the caller nor the directory's owner), or when the link leads through one that rule
// forbids; O_NOFOLLOW when no link stands there, so that one planted before the open is refused
// by it; 0 for a link that may be followed, and every link it leads through with it.
int VLIBCFileLinkFollowFlag(const char *szPath);
// The same rule for every component of a path as given, before anything goes through it: 0 when
// each symbolic link on the way may be followed, -1 (logged, errno ELOOP) at the first that may not.
int VLIBCFilePathLinksFollowable(const char *szPath);
