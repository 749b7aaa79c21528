// Eligibility of a patch for an installed system: versions, build order and the add-on
// packages the new release no longer supports.

#include <cstdio>
#include <cstring>
#include <memory>

#include "analyze.h"
#include "internal_addon_packages.h"
#include "updt/status.h"
#include "vlibc/error.h"
#include "vlibc/file.h"
#include "vlibc/list.h"
#include "vlibc/log.h"
#include "vlibc/scoped.h"
#include "vlibc/tmp_names.h"

namespace {

constexpr int kLowestMajorVersion = 2;
constexpr int kLowestDirectBuild = 5565;
constexpr int kLastBuildWithPackageCheck = 7277;

// These are the values stored in *pErr. They equal result codes 10, 13 and 20 in result_codes.h,
// so callers can pass them on as the run's result.
constexpr int kErrBuildOrder = 10;
constexpr int kErrVersionTooLow = 13;
constexpr int kErrTooOldOrPackages = 20;

// Each band covers installed version codes up to highestVersionCode, inclusive. OriginText takes
// the first band that matches, so kOriginBands must stay in ascending order.
struct OriginBand {
    int highestVersionCode;
    const char *szText;
};

// Where an installed system below the lowest direct build must go first.
constexpr OriginBand kOriginBands[] = {
    {200, "Please upgrade to NVO 2.1 first."},
    {402, "Please upgrade to NVO 4.3 first."},
    {499, "Please upgrade to NVO 5.0 first."},
};
// Used for version codes above the last band, 499.
constexpr const char *kOriginNewest = "Please upgrade to NVO 5.2-5565 first.";

constexpr char kPackagesHeader[] =
    "<span style=\"color:red\">The following installed packages are not supported in NVO 6.0. You must "
    "uninstall/disable the packages below before upgrading to NVO 6.0.</span><br><br>";
// The header is pinned at 176 characters, so ReportPackages leaves 1024 - 176 = 848 bytes for the
// package names.
static_assert(sizeof(kPackagesHeader) - 1 == 176);
constexpr size_t kPackagesTextSize = 1024;

// The message lands in the temporary message file as a line of the form extramsg="...".
constexpr const char *kMessageFile = VLIBC_TMP_MESSAGE_FILE;
constexpr const char *kMessageKey = "extramsg";
constexpr const char *kMessageFormat = "%s=\"%s\"\n";

const char *OriginText(int versionCode)
{
    // Example: code 300 skips 200 and matches 402 ("4.3"), 402 itself also gives "4.3", and 500
    // falls through to kOriginNewest.
    for (const OriginBand &band : kOriginBands) {
        if (versionCode <= band.highestVersionCode) {
            return band.szText;
        }
    }
    return kOriginNewest;
}

// Display names of the enabled packages that refuse the upgrade, in table order.
void CollectEnabledPackages(vlibc::UniqueList &list)
{
    // A package is listed only when it is flagged fRefusesUpgrade and a regular file
    // "/var/packages/<dir>/enabled" exists. A marker path too long for 256 bytes is skipped rather
    // than truncated.
    for (const UPDTAddonPackage &package : grgIncompatiblePackage) {
        if (!package.fRefusesUpgrade) {
            continue;
        }
        char szMarker[256];
        const int n = snprintf(szMarker, sizeof(szMarker), "/var/packages/%s/enabled", package.szDirectory);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(szMarker) || VLIBCFileIsRegular(szMarker) != 1) {
            continue;
        }
        // The append works on a raw pointer it can change through its address. The wrapper gives
        // up ownership for the call and takes back whatever pointer is left. A failed append is
        // only logged, and that package is left out.
        VLIBC_STR_LIST *pList = list.release();
        const int appended = VLIBCListAppend(&pList, package.szDisplayName);
        list.reset(pList);
        if (appended < 0) {
            ERROR_AT("Failed to append %s to list", package.szDisplayName);
        }
    }
}

// "extramsg" naming the packages to remove before the upgrade.
void ReportPackages(const VLIBC_STR_LIST *pList)
{
    char szText[kPackagesTextSize] = {};
    // The header is copied without its terminator so the names follow it directly. The zeroed
    // buffer keeps the text terminated even if the dump fails.
    memcpy(szText, kPackagesHeader, sizeof(kPackagesHeader) - 1);
    char *szNames = szText + sizeof(kPackagesHeader) - 1;
    const int namesSize = static_cast<int>(kPackagesTextSize - (sizeof(kPackagesHeader) - 1));
    if (VLIBCListDump2Str(pList, "<br>", szNames, namesSize) < 0) {
        ERROR_AT("Failed to dump list to string");
    }
    UPDTSetStatusKey(kMessageFile, kMessageKey, szText, kMessageFormat);
}

bool BuildOrderAccepted(int installedBuild, int patchBuild, int networkInstall, int onDisk)
{
    // Reinstalling the same build is allowed only onto a disk being set up over the network.
    if (networkInstall == 0 && onDisk == 0) {
        // Example: installed 7300 and patch 7300 on an ordinary run is refused, and the caller
        // reports error 10.
        return patchBuild > installedBuild;
    }
    return patchBuild >= installedBuild;
}

void LogUpgrade(const UPDT_SYSTEM_INFO *pInstalled, const UPDT_PATCH_VERSION *pPatch)
{
    char szLine[1024];
    // The product version text is preferred when present. Otherwise the line falls back to the
    // four numeric fields.
    if (pInstalled->productversion[0] != '\0') {
        snprintf(szLine, sizeof(szLine), "Upgrade from version %s.%d to version %s.%d", pInstalled->productversion,
                 pInstalled->buildnumber, pPatch->productversion, pPatch->buildnumber);
    } else {
        snprintf(szLine, sizeof(szLine), "Upgrade from version %d.%d.%d.%d to version %s.%d",
                 pInstalled->majorversion, pInstalled->minorversion, pInstalled->buildphase,
                 pInstalled->buildnumber, pPatch->productversion, pPatch->buildnumber);
    }
    UPDTLogWrite(szLine);
}

}  // namespace

int UPDTCheckVersion(const UPDT_SYSTEM_INFO *pInstalled, const UPDT_PATCH_VERSION *pPatch, int networkInstall,
                     int onDisk, int *pErr)
{
    // With a null argument, *pErr is left untouched and only -1 tells the caller.
    if (pInstalled == nullptr || pPatch == nullptr || pErr == nullptr) {
        ERROR_AT("bad parameters");
        return -1;
    }
    // The list is allocated before any check runs, so even an ineligible patch can fail here
    // first. That failure reports 13, as UPDT_RESULT_LIST_ALLOC does.
    vlibc::UniqueList packages(VLIBCListAlloc(512));
    if (!packages) {
        ERROR_AT("Failed to allocate list");
        *pErr = kErrVersionTooLow;
        return -1;
    }
    if (pInstalled->majorversion < kLowestMajorVersion || pPatch->majorversion < kLowestMajorVersion) {
        ERROR_AT("orgMajorVersion=%d, patch version: %d", pInstalled->majorversion, pPatch->majorversion);
        *pErr = kErrVersionTooLow;
        return -1;
    }

    // A network installation sets up a fresh system: its origin and packages do not matter.
    if (networkInstall == 0) {
        // The build number decides "too old", but the advice text is chosen by versioncode. A
        // failed message write is only logged, and the error stays 20.
        if (pInstalled->buildnumber < kLowestDirectBuild) {
            ERROR_AT("orgNVOVersion=%d", pInstalled->versioncode);
            if (UPDTSetStatusKey(kMessageFile, kMessageKey, OriginText(pInstalled->versioncode),
                                     kMessageFormat) < 0) {
                ERROR_AT("Failed to VLIBCFileSetKeyValue" VLIBC_ERROR_FMT, VLIBC_ERROR_ARGS);
            }
            *pErr = kErrTooOldOrPackages;
            return -1;
        }
        // Builds above 7277 skip the package check entirely.
        if (pInstalled->buildnumber <= kLastBuildWithPackageCheck) {
            CollectEnabledPackages(packages);
            if (packages->count > 0) {
                ReportPackages(packages.get());
                *pErr = kErrTooOldOrPackages;
                return -1;
            }
        }
    }

    // This line is always logged at error level, even when the build order passes.
    ERROR_AT("orgBuildNumber = %d, newBuildNumber=%d", pInstalled->buildnumber, pPatch->buildnumber);
    if (!BuildOrderAccepted(pInstalled->buildnumber, pPatch->buildnumber, networkInstall, onDisk)) {
        *pErr = kErrBuildOrder;
        return -1;
    }
    // The upgrade line is written only once every check has passed.
    LogUpgrade(pInstalled, pPatch);
    return 0;
}
