// The patch directory's owner check: a run of root installs only what root put in place.
#include "patch_owner.h"

#include <cerrno>
#include <cstdlib>
#include <ftw.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "boot_patch.h"
#include "internal_post_action.h"
#include "mtd_patch.h"
#include "updt.h"
#include "vlibc/file.h"
#include "vlibc/log.h"
#include "vlibc/scoped.h"
#include "vlibc/system.h"

namespace {

// What the run takes from the patch beside the images of the two patch tables and the files a
// recover patch saves (which the update-file list gives).
constexpr const char *kTakenNames[] = {
    "VERSION", UPDT_CKSUM_LIST, "uboot_do_upd.sh", "hda1.tgz", "indexdb.txz", "vexahdpack_img.txz", "packages",
};
constexpr char kPackages[] = "packages";

// Rows of the update-file list, as the recover patch asks for them.
constexpr int kListRows = 32;

bool OthersMayWrite(const struct stat &st)
{
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool RootOnly(const struct stat &st)
{
    return st.st_uid == 0 && !OthersMayWrite(st);
}

void LogRefusal(std::string_view path, const struct stat &st)
{
    ERROR_AT("refused the patch: %.*s is owned by uid %u with mode 0%o; only root may write what is installed",
             static_cast<int>(path.size()), path.data(), static_cast<unsigned>(st.st_uid),
             static_cast<unsigned>(st.st_mode & 07777));
}

// Every directory above the absolute, link-free path must keep others from replacing what lies
// below it: owned by root and writable by nobody else, or sticky (others may add entries but
// remove only their own) with the entry below owned by root.
bool ChainIsRootOnly(std::string_view path)
{
    struct stat parent {};
    if (lstat("/", &parent) != 0) {
        ERROR_AT("refused the patch: / cannot be examined (%m)");
        return false;
    }
    std::string parentPath = "/";
    size_t at = 1;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (end == at) {
            ++at;
            continue;
        }
        const std::string childPath(path.substr(0, end));
        struct stat child {};
        if (lstat(childPath.c_str(), &child) != 0) {
            ERROR_AT("refused the patch: %s cannot be examined (%m)", childPath.c_str());
            return false;
        }
        const bool guarded = parent.st_uid == 0 &&
                             (!OthersMayWrite(parent) || ((parent.st_mode & S_ISVTX) != 0 && child.st_uid == 0));
        if (!guarded) {
            ERROR_AT("refused the patch: %s, owned by uid %u with mode 0%o, lets others replace %s (uid %u)",
                     parentPath.c_str(), static_cast<unsigned>(parent.st_uid),
                     static_cast<unsigned>(parent.st_mode & 07777), childPath.c_str(),
                     static_cast<unsigned>(child.st_uid));
            return false;
        }
        parent = child;
        parentPath = childPath;
        at = end + 1;
    }
    return true;
}

// One entry, relative to the patch directory or absolute: absent is fine; a link is judged by
// what it names and by the directories above that.
bool EntryIsRootOnly(const char *szPath)
{
    struct stat st {};
    if (lstat(szPath, &st) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        ERROR_AT("refused the patch: %s/%s cannot be examined (%m)", gszPatchDir, szPath);
        return false;
    }
    const std::string shown = szPath[0] == '/' ? std::string(szPath) : std::string(gszPatchDir) + "/" + szPath;
    if (!S_ISLNK(st.st_mode)) {
        if (!RootOnly(st)) {
            LogRefusal(shown, st);
            return false;
        }
        return true;
    }
    std::unique_ptr<char, decltype(&std::free)> target(realpath(szPath, nullptr), &std::free);
    if (!target) {
        // A link that names nothing is taken as missing by the steps, like an absent file, but
        // only where nobody else could put a file at the name it gives before a step reads it.
        if (errno == ENOENT) {
            const vlibc::UniqueFd named(VLIBCFileOpenRegular(szPath, VLIBC_OPEN_TRUSTED));
            if (named.get() < 0 && errno != ENOENT) {
                ERROR_AT("refused the patch: the link %s names a file others may put in place", shown.c_str());
                return false;
            }
            return true;
        }
        ERROR_AT("refused the patch: the link %s cannot be resolved (%m)", shown.c_str());
        return false;
    }
    if (stat(target.get(), &st) != 0) {
        ERROR_AT("refused the patch: %s cannot be examined (%m)", target.get());
        return false;
    }
    if (!RootOnly(st)) {
        LogRefusal(shown + " -> " + target.get(), st);
        return false;
    }
    // Every link on the way counts, not only where it ends: another user's link in /tmp between
    // root's link and root's file would choose which file that is.
    if (S_ISREG(st.st_mode)) {
        const vlibc::UniqueFd named(VLIBCFileOpenRegular(szPath, VLIBC_OPEN_TRUSTED));
        if (named.get() < 0) {
            ERROR_AT("refused the patch: the link %s leads through what others may change", shown.c_str());
            return false;
        }
    }
    return ChainIsRootOnly(target.get());
}

bool gTreeRootOnly = true;

int TreeEntry(const char *szPath, const struct stat *, int, struct FTW *)
{
    if (!EntryIsRootOnly(szPath)) {
        gTreeRootOnly = false;
        return 1;
    }
    return 0;
}

// The packages are installed from the volume later: everything in their tree counts.
bool PackagesAreRootOnly()
{
    struct stat st {};
    if (lstat(kPackages, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return true;
    }
    gTreeRootOnly = true;
    if (nftw(kPackages, TreeEntry, 16, FTW_PHYS) < 0) {
        ERROR_AT("refused the patch: %s/%s cannot be walked (%m)", gszPatchDir, kPackages);
        return false;
    }
    return gTreeRootOnly;
}

bool RowsAreRootOnly(const UPDT_PATCH_INFO *rows, int count)
{
    for (int i = 0; i < count; ++i) {
        if (rows[i].file != nullptr && !EntryIsRootOnly(rows[i].file)) {
            return false;
        }
    }
    return true;
}

}  // namespace

int UPDTCheckPatchOwner()
{
    struct stat st {};
    if (stat(".", &st) != 0) {
        ERROR_AT("refused the patch: %s cannot be examined (%m)", gszPatchDir);
        return -1;
    }
    if (!RootOnly(st)) {
        LogRefusal(gszPatchDir, st);
        return -1;
    }
    if (!ChainIsRootOnly(gszPatchDir)) {
        return -1;
    }
    if (!RowsAreRootOnly(grgEmmcPatchInfoDefault, UPDT_EMMC_PATCH_ROWS) ||
        !RowsAreRootOnly(grgMtdPatchInfoDefault, UPDT_MTD_DEFAULT_ROWS)) {
        return -1;
    }
    for (const char *szName : kTakenNames) {
        if (!EntryIsRootOnly(szName)) {
            return -1;
        }
    }
    char names[kListRows][64] = {};
    int count = 0;
    // A list that runs full still names the files the recover patch would save.
    VLIBCSystemPatchFileGet(".", names, sizeof names, &count);
    for (int i = 0; i < count && i < kListRows; ++i) {
        if (!EntryIsRootOnly(names[i])) {
            return -1;
        }
    }
    return PackagesAreRootOnly() ? 0 : -1;
}
