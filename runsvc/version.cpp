// Version records of an installed system (under a root directory) and of a patch directory.

// The log lines keep the unit name that readers of the logs go by.
#define UNIT_LOG_NAME "updater_util.cpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "updt/version.h"
#include "vlibc/file.h"
#include "vlibc/log.h"

namespace {

constexpr const char *kCapabilityFile = "/etc.defaults/vexainfo.conf";
constexpr const char *kVersionFile = "/etc.defaults/VERSION";

// Outcome of reading one key: a non-empty value that fits, no value, or a failed read
// (missing file, value too long for its buffer).
enum class Read { kValue, kAbsent, kError };

// Maps the library's length-plus-one result to three outcomes: 2 or more means at least one
// character was read, 0 or 1 means an absent or empty value, and a negative result means a failed
// read. Callers that require a key treat kAbsent and kError alike, while the optional
// productversion treats only kError as a failure.
Read ReadKey(const char *szPath, const char *szKey, char *szBuffer, size_t size, unsigned flags = 0)
{
    // The result is the value's length plus one: a value that trims to nothing ("") gives 1.
    const int ret = VLIBCFileGetKeyValue(szPath, szKey, szBuffer, static_cast<int>(size), flags);
    if (ret > 1) {
        return Read::kValue;
    }
    return ret >= 0 ? Read::kAbsent : Read::kError;
}

// Builds "dir/name" into szOut and reports whether it fit. snprintf returns the length it wanted
// to write, so a result equal to or above size means the text was cut: with size 128, a
// 130-character path gives false.
bool Joined(char *szOut, size_t size, const char *szDir, const char *szName)
{
    const int n = snprintf(szOut, size, "%s/%s", szDir, szName);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// Takes the destination's size from its array type, so the copy is cut at N-1 characters and
// always ends with a terminator; a source longer than the field is shortened, not refused.
template <size_t N>
void CopyText(char (&dst)[N], const char *szSrc)
{
    snprintf(dst, N, "%s", szSrc);
}

// Parses leading decimal digits only: "7300" gives 7300, while text with no leading digits gives
// 0, which SetVersion rejects for the build number.
int32_t ToInt(const char *sz)
{
    return static_cast<int32_t>(strtol(sz, nullptr, 10));
}

// Folds major and minor into one ordered number: 6 and 2 give 602, 6 and 1 give 601. Minor is
// taken modulo 100 so it cannot spill into the major's hundreds.
int32_t VersionCode(int32_t major, int32_t minor)
{
    return major * 100 + minor % 100;
}

// The fields a system's and a patch's version record share, as their files hold them.
struct VersionText {
    // Each buffer holds the value plus its terminator, so a value longer than size minus one (four
    // characters for szMajor) fails its read with kError rather than being cut.
    char szMajor[5] = {};
    char szMinor[5] = {};
    char szPhase[17] = {};
    char szProduct[33] = {};
    char szBuild[9] = {};
};

// Sets the shared fields of either record from their text; false when the build number or the
// version is none a release has.
template <typename Record>
bool SetVersion(const VersionText &text, Record *pRecord)
{
    // Record must have these member names. Every field is written before the check, so the caller
    // holds the parsed values even when false is returned.
    pRecord->majorversion = ToInt(text.szMajor);
    pRecord->minorversion = ToInt(text.szMinor);
    pRecord->versioncode = VersionCode(pRecord->majorversion, pRecord->minorversion);
    pRecord->buildnumber = ToInt(text.szBuild);
    pRecord->buildphase = ToInt(text.szPhase);
    CopyText(pRecord->productversion, text.szProduct);
    // Above 99 means a major of at least 1 for minors 0 to 99: major 0 with minor 99 gives 99 and
    // fails, as does a build number that parsed to 0.
    return pRecord->buildnumber != 0 && pRecord->versioncode > 99;
}

}  // namespace

int UPDTGetSystemInfo(const char *szRoot, UPDT_SYSTEM_INFO *pInfo, int *pErr)
{
    // Null arguments return -1 without writing *pErr. Every later failure sets *pErr before
    // returning -1, and success leaves it unchanged.
    if (szRoot == nullptr || pInfo == nullptr || pErr == nullptr) {
        ERROR_AT("bad parameters");
        return -1;
    }
    char szConf[128];
    if (!Joined(szConf, sizeof(szConf), szRoot, kCapabilityFile)) {
        ERROR_AT("fail to read company in %s%s: path too long", szRoot, kCapabilityFile);
        *pErr = UPDT_ERR_SYSTEM_UNIQUE;
        return -1;
    }
    // unique is required: an absent, empty or over-long value fails with UPDT_ERR_SYSTEM_UNIQUE
    // before the version file is opened.
    char szUnique[129] = {};
    if (ReadKey(szConf, "unique", szUnique, sizeof(szUnique)) != Read::kValue) {
        ERROR_AT("fail to read company in %s", szConf);
        *pErr = UPDT_ERR_SYSTEM_UNIQUE;
        return -1;
    }
    char szOsName[9] = {};
    // os_name is optional: absent, empty, longer than eight characters or unreadable all fall back
    // to "NVO".
    if (ReadKey(szConf, "os_name", szOsName, sizeof(szOsName)) != Read::kValue) {
        CopyText(szOsName, "NVO");
    }

    char szVersion[128];
    if (!Joined(szVersion, sizeof(szVersion), szRoot, kVersionFile)) {
        ERROR_AT("fail to read major version in %s%s: path too long", szRoot, kVersionFile);
        *pErr = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    VersionText text;
    // The required keys are read in this order, and the first one that is not a non-empty fitting
    // value stops the call, so only that key is logged.
    if (ReadKey(szVersion, "majorversion", text.szMajor, sizeof(text.szMajor)) != Read::kValue) {
        ERROR_AT("fail to read major version in %s", szVersion);
        *pErr = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    if (ReadKey(szVersion, "minorversion", text.szMinor, sizeof(text.szMinor)) != Read::kValue) {
        ERROR_AT("fail to read minor version in %s", szVersion);
        *pErr = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    if (ReadKey(szVersion, "buildphase", text.szPhase, sizeof(text.szPhase)) != Read::kValue) {
        ERROR_AT("fail to read buildphase in %s", szVersion);
        *pErr = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    // An absent productversion keeps the zero-filled buffer. A failed read is logged and cleared,
    // so the field is empty whatever the read left in it.
    if (ReadKey(szVersion, "productversion", text.szProduct, sizeof(text.szProduct)) == Read::kError) {
        ERROR_AT("fail to read porduct version in %s", szVersion);
        text.szProduct[0] = '\0';
    }
    if (ReadKey(szVersion, "buildnumber", text.szBuild, sizeof(text.szBuild)) != Read::kValue) {
        ERROR_AT("fail to read buildnumber in %s", szVersion);
        *pErr = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }

    // unique and os_name are copied along with the version fields before the release check, so on
    // that failure pInfo still holds everything read.
    const bool fReleased = SetVersion(text, pInfo);
    CopyText(pInfo->unique, szUnique);
    CopyText(pInfo->os_name, szOsName);

    if (!fReleased) {
        ERROR_AT("bad buildnumber or version of system in [%s]: %s, %s, %s", szRoot, text.szBuild, text.szMajor,
                 text.szMinor);
        *pErr = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    return 0;
}

int UPDTGetPatchVersion(const char *szDir, UPDT_PATCH_VERSION *pVersion, int *pErr)
{
    if (szDir == nullptr || pVersion == nullptr || pErr == nullptr) {
        ERROR_AT("bad parameters");
        return -1;
    }
    char szPath[512];
    if (!Joined(szPath, sizeof(szPath), szDir, "VERSION")) {
        ERROR_AT("the file [%s/VERSION] has a path too long", szDir);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    struct stat st {};
    // VERSION must be a regular, non-empty file with the owner-read bit set. A missing file, a
    // directory, an empty file or one without that bit fails before any key is read.
    if (stat(szPath, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || (st.st_mode & S_IRUSR) == 0) {
        ERROR_AT("the file [%s]", szPath);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    char szUnique[129] = {};
    // A missing unique gets its own code, UPDT_ERR_PATCH_UNIQUE, and nothing is logged for it
    // here.
    if (ReadKey(szPath, "unique", szUnique, sizeof(szUnique), VLIBC_KEY_VALUE_TRUSTED) != Read::kValue) {
        *pErr = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }

    VersionText text;
    // The four sizes are kept as text and converted only once every key has been read.
    char szExtract[128] = {};
    char szPackage[128] = {};
    char szIndexdb[128] = {};
    char szHdpack[128] = {};
    struct Required {
        const char *szKey;
        char *szBuffer;
        size_t size;
        const char *szFailure;
    };
    // The required keys are split around productversion so the reads keep the order majorversion,
    // minorversion, buildphase, productversion, buildnumber, then the four sizes. The first
    // failure ends the call.
    const Required before[] = {
        {"majorversion", text.szMajor, sizeof(text.szMajor), "%s:%d Fail to read new major version"},
        {"minorversion", text.szMinor, sizeof(text.szMinor), "%s:%d Fail to read new minor version"},
        {"buildphase", text.szPhase, sizeof(text.szPhase), "%s:%d Fail to read new build phase"},
    };
    const Required after[] = {
        {"buildnumber", text.szBuild, sizeof(text.szBuild), "%s:%d Fail to read new build number"},
        {"extractsize", szExtract, sizeof(szExtract), "%s:%d Fail to get patch size"},
        {"packageextractsize", szPackage, sizeof(szPackage), "%s:%d Fail to get package size"},
        {"indexdbextractsize", szIndexdb, sizeof(szIndexdb), "%s:%d Fail to get indexdb size"},
        {"vexahdpackimgextractsize", szHdpack, sizeof(szHdpack), "%s:%d Fail to get vexahdpack size"},
    };
    for (const Required &key : before) {
        if (ReadKey(szPath, key.szKey, key.szBuffer, key.size, VLIBC_KEY_VALUE_TRUSTED) != Read::kValue) {
            // Each entry carries its own message; __LINE__ is the line of this call, so it is the
            // same for every key of the table.
            syslog(LOG_ERR, key.szFailure, UNIT_LOG_NAME, __LINE__);
            *pErr = UPDT_ERR_PATCH_VERSION;
            return -1;
        }
    }
    if (ReadKey(szPath, "productversion", text.szProduct, sizeof(text.szProduct), VLIBC_KEY_VALUE_TRUSTED) == Read::kError) {
        ERROR_AT("Fail to read new product version");
        text.szProduct[0] = '\0';
    }
    for (const Required &key : after) {
        if (ReadKey(szPath, key.szKey, key.szBuffer, key.size, VLIBC_KEY_VALUE_TRUSTED) != Read::kValue) {
            syslog(LOG_ERR, key.szFailure, UNIT_LOG_NAME, __LINE__);
            *pErr = UPDT_ERR_PATCH_VERSION;
            return -1;
        }
    }

    CopyText(pVersion->unique, szUnique);
    const bool fReleased = SetVersion(text, pVersion);
    // strtoll takes leading decimal digits, so "400" gives 400. The sizes are stored even when the
    // release check below fails.
    pVersion->extractsize = strtoll(szExtract, nullptr, 10);
    pVersion->packageextractsize = strtoll(szPackage, nullptr, 10);
    pVersion->indexdbextractsize = strtoll(szIndexdb, nullptr, 10);
    pVersion->vexahdpackimgextractsize = strtoll(szHdpack, nullptr, 10);

    if (!fReleased) {
        ERROR_AT("bad buildnumber or version of patch in [%s]: %s, %s, %s", szPath, text.szBuild, text.szMajor,
                 text.szMinor);
        *pErr = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}
