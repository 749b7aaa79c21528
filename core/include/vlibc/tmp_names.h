#pragma once
// Every name the system uses in /tmp, and the one way each is used. /tmp is sticky and anyone may
// write it: another user can make any free name first (a file, a link, a FIFO, a directory), hold
// a lock on a file, or fill the file system. Each name follows one of these rules, and no other.

// 1. Private names the run makes itself, mkostemp/mkdtemp on the template (the X's become a
//    fresh name, made with O_EXCL), that nobody else reads. Nothing another user did can stand
//    at such a name, and the run removes it when done.
inline constexpr const char *VLIBC_TMP_CKSUM_OUTPUT_TEMPLATE = "/tmp/cksum.XXXXXX";     // a checked entry's sum
inline constexpr const char *VLIBC_TMP_BOOT_LIST_TEMPLATE = "/tmp/checksum.vexa.tmp.XXXXXX";  // boot list
inline constexpr const char *VLIBC_TMP_IMAGE_BUFFER_TEMPLATE = "/tmp/imgbuff.XXXXXX";  // image being compared
inline constexpr const char *VLIBC_TMP_RECOVER_LIST_TEMPLATE = "/tmp/checksum.vexa.recover.XXXXXX";  // recover list

// A user may also mount a file system of their own (FUSE, through its setuid helper) on a file or
// directory they made at a fixed name below; nobody else, root included, can then look at it, and
// a mount point can be neither renamed nor removed. At every fixed name of rules 2 and 3, such a
// mount is detached first (VLIBCFileDetachOthersMount, logged), and what it covered is then
// treated as any other user's entry there.

// 2. Fixed names that other programs read (the user interface, later runs, other processes of the
//    system). Only a regular file of the writer's own with one name, which nobody else may write,
//    is written in place. Anything else at the name is replaced by a new file of the writer's:
//    what another user put there is first moved aside to a fresh name beside it, still theirs.
//    When the name can be neither written nor replaced (the file system full, a lock held), it is
//    cleared, since a reader must find nothing rather than an earlier run's line: the writer's
//    stale file is removed, an unlink needing no room, and another user's entry is moved aside as
//    above or, when even that fails, removed too (a directory only when empty).
inline constexpr const char *VLIBC_TMP_PROGRESS_FILE = "/tmp/update.progress";
inline constexpr const char *VLIBC_TMP_MESSAGE_FILE = "/tmp/update.message";
inline constexpr const char *VLIBC_TMP_REASON_FILE = "/tmp/customized_reason";
// Markers whose mere existence answers a question for every process of the system. Only a
// marker of root's (or the asking user's) that is a regular file with one name counts; anything
// else is ignored and, when the answer is written, cleared from the name: another user's entry
// moved aside, root's own other name of a file (or a link) removed, the file it names kept.
inline constexpr const char *VLIBC_TMP_DUALHEAD_MARKER = "/tmp/.dualhead";
inline constexpr const char *VLIBC_TMP_NOT_DUALHEAD_MARKER = "/tmp/.not.dualhead";
// The output file of a checksum comparison that a caller of the library wrote before asking:
// read only when it is the caller's own (or root's) regular file.
inline constexpr const char *VLIBC_TMP_CKSUM_OUTPUT_FILE = "/tmp/cksum.tmp";

// 3. Fixed directories shared with other processes of the system, which find them by name (the
//    boot partition's mount point). Used only when it is a directory of the user's own; anything
//    else there, another user's directory whole with its content, is swapped atomically with a
//    new directory of the user's own, so it ends up moved aside to a fresh name, never deleted.
inline constexpr const char *VLIBC_TMP_BOOT_MOUNT = "/tmp/bootmnt";

// 4. The group update's upgrade volume on eMMC models: its patch directory "upd@te" is judged as
//    any patch is, by owner and by every link on its path, before it is entered.
inline constexpr const char *VLIBC_TMP_DIR = "/tmp";
