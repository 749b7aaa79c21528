// The -p pre-check: compares the version records of the installed system and of the patch
// directory and tells the user what stands in the way of an upgrade.

// The log lines keep the unit name that readers of the logs go by.
#define UNIT_LOG_NAME "updater_util.cpp"

#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal_addon_packages.h"
#include "result_codes.h"
#include "updt/modes.h"
#include "updt/state.h"
#include "updt/status.h"
#include "updt/version.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/list.h"
#include "vlibc/log.h"
#include "vlibc/scoped.h"
#include "vlibc/tmp_names.h"

namespace {

constexpr const char *kReasonFile = VLIBC_TMP_REASON_FILE;
constexpr const char *kPackageDir = "/var/packages";
constexpr const char *kSpaceStep = "CheckPackageSizeFullVolume";
constexpr const char *kListItemFormat = "<li style=\"list-style-position: inside;\">%s</li>";

constexpr size_t kPathSize = 1024;
constexpr size_t kTextSize = 512;      // one text of the strings file
constexpr size_t kJoinedSize = 2048;   // one joined package list
constexpr size_t kReasonSize = 4096;   // the reason and each of its parts
constexpr size_t kWordsSize = 128;     // os_name and the version word

// Installed builds from this one on are new enough for the patch.
constexpr int32_t kFirstSupportedBuild = 5565;

template <size_t N>
bool Formatted(char (&dst)[N], const char *szFormat, const char *szA, const char *szB)
{
    const int n = snprintf(dst, N, szFormat, szA, szB);
    return n >= 0 && static_cast<size_t>(n) < N;
}

// The words after os_name in the too-old text, by the installed version code.
const char *VersionWord(int32_t versioncode)
{
    struct Row {
        int32_t upTo;
        const char *szWord;
    };
    static constexpr Row kRows[] = {{200, "2.1"}, {402, "4.3"}, {499, "5.0"}};
    for (const Row &row : kRows) {
        if (versioncode <= row.upTo) {
            return row.szWord;
        }
    }
    return "5.2-5565";
}

// Reads one text of the strings file into a zeroed buffer; a missing, over-long or unreadable
// text leaves it empty, and the check goes on without it.
void ReadText(const char *szStrings, const char *szKey, char (&szText)[kTextSize])
{
    if (VLIBCFileGetKeyValue(szStrings, szKey, szText, static_cast<int>(sizeof(szText)), VLIBC_KEY_VALUE_TRUSTED) <= 0) {
        ERROR_AT("Failed to find key " VLIBC_ERROR_FMT, VLIBC_ERROR_ARGS);
    }
}

// Fills the one "%s" of a text from the strings file. The text is data, not a format: "%%"
// gives "%", any other conversion is kept as written, and nothing but the one argument is read.
std::string FillTemplate(std::string_view tmpl, std::string_view words)
{
    std::string out;
    bool filled = false;
    for (size_t i = 0; i < tmpl.size(); ++i) {
        if (tmpl[i] == '%' && i + 1 < tmpl.size()) {
            if (tmpl[i + 1] == '%') {
                out += '%';
                ++i;
                continue;
            }
            if (tmpl[i + 1] == 's' && !filled) {
                out += words;
                filled = true;
                ++i;
                continue;
            }
        }
        out += tmpl[i];
    }
    return out;
}

// The reason and its parts are texts of at most 4095 characters.
void Cut(std::string &text)
{
    if (text.size() >= kReasonSize) {
        text.resize(kReasonSize - 1);
    }
}

// Writes both keys of the result file. A file that lost one of them would tell the user
// interface something else than the check found, so it is removed then.
bool WriteResult(const char *szCanContinue, const std::string &reason)
{
    bool written = true;
    if (UPDTSetStatusKey(kReasonFile, "can_continue", szCanContinue, nullptr) < 0) {
        ERROR_AT("Failed to set key value " VLIBC_ERROR_FMT, VLIBC_ERROR_ARGS);
        written = false;
    }
    if (UPDTSetStatusKey(kReasonFile, "reason", reason.c_str(), nullptr) < 0) {
        ERROR_AT("Failed to set key value " VLIBC_ERROR_FMT, VLIBC_ERROR_ARGS);
        written = false;
    }
    if (!written) {
        UPDTClearStatusFile(kReasonFile);
    }
    return written;
}

// A language code names a directory under "texts": it must not lead out of it.
bool LanguageUsable(const char *szLanguage)
{
    return szLanguage[0] != '\0' && strchr(szLanguage, '/') == nullptr && strcmp(szLanguage, ".") != 0 &&
           strcmp(szLanguage, "..") != 0;
}

// Appends the list item of a package when it is enabled.
void ListIfEnabled(const UPDTAddonPackage &package, vlibc::UniqueList &list)
{
    char szMarker[kPathSize];
    char szItem[kPathSize];
    if (!Formatted(szMarker, "%s/%s/enabled", kPackageDir, package.szDirectory) ||
        snprintf(szItem, sizeof(szItem), kListItemFormat, package.szDisplayName) >= static_cast<int>(sizeof(szItem))) {
        return;  // the table holds short names only
    }
    if (VLIBCFileIsRegular(szMarker) != 1) {
        return;
    }
    VLIBC_STR_LIST *pList = list.release();
    if (VLIBCListAppend(&pList, szItem) < 0) {
        ERROR_AT("Failed to append %s to list", szItem);
    }
    list.reset(pList);
}

// The enabled packages of the table: the never-supported ones in their own order, every other
// one as incompatible, in table order.
void ListEnabled(vlibc::UniqueList &incompatible, vlibc::UniqueList &neverSupport)
{
    for (const UPDTAddonPackage &package : grgIncompatiblePackage) {
        if (!UPDTNeverSupported(package.szDirectory)) {
            ListIfEnabled(package, incompatible);
        }
    }
    for (std::string_view never : grgNeverSupportPackage) {
        ListIfEnabled(grgIncompatiblePackage[UPDTAddonPackageIndex(never)], neverSupport);
    }
}

// The list's items joined without separator; on failure the whole items that fitted.
std::string Joined(const vlibc::UniqueList &list, const char *szFailure)
{
    char szJoined[kJoinedSize] = {};
    if (VLIBCListDump2Str(list.get(), "", szJoined, static_cast<int>(sizeof(szJoined))) < 0) {
        syslog(LOG_ERR, szFailure, UNIT_LOG_NAME, __LINE__);
    }
    return szJoined;
}

// The text naming the enabled packages the new release does not take; empty when none is.
std::string PackageText(const char *szStrings, const vlibc::UniqueList &incompatible, const vlibc::UniqueList &neverSupport)
{
    if (incompatible->count == 0 && neverSupport->count == 0) {
        return {};
    }
    char szIncompatibleDesc[kTextSize] = {};
    char szNeverSupportDesc[kTextSize] = {};
    ReadText(szStrings, "incompatible_desc", szIncompatibleDesc);
    ReadText(szStrings, "never_support_desc", szNeverSupportDesc);
    const std::string incompatibleItems = Joined(incompatible, "%s:%d Failed to dump incompatible list to string");
    const std::string neverSupportItems = Joined(neverSupport, "%s:%d Failed to dump never_support list to string");

    std::string text;
    if (incompatible->count > 0) {
        text += szIncompatibleDesc + incompatibleItems + "<br>";
    }
    if (neverSupport->count > 0) {
        text += szNeverSupportDesc + neverSupportItems + "<br>";
    }
    Cut(text);
    return text;
}

// The text telling that no internal volume has room for the packages; empty when one has.
std::string VolumeText(const char *szStrings, const UPDT_PATCH_VERSION &patch)
{
    const bool fits = UPDTCheckPackageSpace(kSpaceStep, patch.packageextractsize) == 1;
    ERROR_AT("%s, err=%d", kSpaceStep, fits ? 0 : -1);
    if (fits) {
        return {};
    }
    char szFullVolumeDesc[kTextSize] = {};
    ReadText(szStrings, "full_volume_desc", szFullVolumeDesc);
    return std::string(szFullVolumeDesc) + "<br>";
}

int SoftCheckFailed()
{
    ERROR_AT("soft check failed");
    return UPDT_RESULT_PRECHECK;
}

// The patch directory (the updater's own) and the path of its texts in the chosen language.
bool FindTexts(std::string &patchDir, char (&szStrings)[kPathSize])
{
    vlibc::UniqueMalloc<char> copy(strdup(gszUpdaterPath));
    if (!copy) {
        ERROR_AT("Failed to strdup, err=%m");
        return false;
    }
    patchDir = dirname(copy.get());

    // A cut path or a language leading out of "texts" would read some other file as the texts.
    if (!LanguageUsable(gszLanguage) ||
        !Formatted(szStrings, "%s/texts/%s/strings", patchDir.c_str(), gszLanguage)) {
        ERROR_AT("Failed to get strings! %s/texts/%s/strings: unusable path", patchDir.c_str(), gszLanguage);
        return false;
    }
    // The texts are shown to the user as the system's: only root's own count.
    const vlibc::UniqueFd strings(VLIBCFileOpenRegular(szStrings, VLIBC_OPEN_TRUSTED));
    if (VLIBCFileIsRegular(szStrings) != 1 || strings.get() < 0) {
        ERROR_AT("Failed to get strings! %s" VLIBC_ERROR_FMT, szStrings, VLIBC_ERROR_ARGS);
        return false;
    }
    return true;
}

// The hard check: an installed release older than the first one that may take the patch. Writes
// the result and tells whether it blocks the update.
bool ReleaseTooOld(const char *szStrings, const UPDT_SYSTEM_INFO &installed)
{
    if (installed.buildnumber >= kFirstSupportedBuild) {
        return false;
    }
    ERROR_AT("orgNVOVersion=%d", installed.versioncode);
    char szTemplate[kTextSize] = {};
    if (VLIBCFileGetKeyValue(szStrings, "not_enough_version", szTemplate, static_cast<int>(sizeof(szTemplate)),
                             VLIBC_KEY_VALUE_TRUSTED) <=
        0) {
        ERROR_AT("Failed to find key " VLIBC_ERROR_FMT, VLIBC_ERROR_ARGS);
    }
    char szWords[kWordsSize] = {};
    Formatted(szWords, "%s %s", installed.os_name, VersionWord(installed.versioncode));
    std::string reason = FillTemplate(szTemplate, szWords);
    Cut(reason);
    WriteResult("no", reason);
    if (!reason.empty()) {
        ERROR_AT("Version not enough");
        return true;
    }
    return false;
}

// The soft checks: enabled packages the new release does not take, and the volumes. The text that
// asks the user to confirm, empty when there is nothing to tell; nothing when a check could not run.
std::optional<std::string> SoftCheckReason(const char *szStrings, const std::string &patchDir)
{
    vlibc::UniqueList incompatible(VLIBCListAlloc(512));
    vlibc::UniqueList neverSupport(VLIBCListAlloc(512));
    if (!incompatible || !neverSupport) {
        ERROR_AT("Failed to allocate list");
        return std::nullopt;
    }
    ListEnabled(incompatible, neverSupport);
    const std::string packageText = PackageText(szStrings, incompatible, neverSupport);

    UPDT_PATCH_VERSION patch {};
    int err = 0;
    if (UPDTGetPatchVersion(patchDir.c_str(), &patch, &err) < 0) {
        ERROR_AT("Failed to get patch info, errorNum = %d", err);
        return std::nullopt;
    }
    const std::string volumeText = VolumeText(szStrings, patch);

    if (packageText.empty() && volumeText.empty()) {
        return std::string();
    }
    char szConfirm[kTextSize] = {};
    ReadText(szStrings, "confirm_continue", szConfirm);
    std::string reason = packageText + volumeText + "<br>" + szConfirm;
    Cut(reason);
    return reason;
}

}  // namespace

int UPDTPreCheck()
{
    // A result left by an earlier run must never be read as this run's answer.
    UPDTClearStatusFile(kReasonFile);

    std::string patchDir;
    char szStrings[kPathSize];
    if (!FindTexts(patchDir, szStrings)) {
        return UPDT_RESULT_PRECHECK;
    }

    UPDT_SYSTEM_INFO installed {};
    int err = 0;
    if (UPDTGetSystemInfo("/", &installed, &err) < 0) {
        ERROR_AT("Failed to get system info, errorNum = %d", err);
        ERROR_AT("Failed to parse version to update");
        return UPDT_RESULT_PRECHECK;
    }
    if (ReleaseTooOld(szStrings, installed)) {
        return UPDT_RESULT_PRECHECK;
    }

    const std::optional<std::string> reason = SoftCheckReason(szStrings, patchDir);
    if (!reason) {
        return SoftCheckFailed();
    }
    // A result the user interface cannot read is a failed check, never "nothing to tell".
    if (!WriteResult("yes", *reason)) {
        return UPDT_RESULT_PRECHECK;
    }
    if (!reason->empty()) {
        ERROR_AT("Inform user or block update flow");
        return UPDT_RESULT_PRECHECK;
    }
    return 0;
}
