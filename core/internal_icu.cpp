#include "internal_icu.h"

#include <dlfcn.h>

#include <unicode/uvernum.h>

#include "vlibc/log.h"

// ICU renames its functions by version (u_strToUpper is a macro for u_strToUpper_72 and the
// like): stringizing the expanded name asks the library for exactly the symbol the headers
// were compiled against, and the soname carries the same major version.
#define VLIBC_ICU_TEXT_(x) #x
#define VLIBC_ICU_TEXT(x) VLIBC_ICU_TEXT_(x)
#define VLIBC_ICU_SONAME(lib) "lib" lib ".so." VLIBC_ICU_TEXT(U_ICU_VERSION_MAJOR_NUM)

namespace {

void *Open(const char *szLibrary)
{
    void *pHandle = dlopen(szLibrary, RTLD_NOW | RTLD_LOCAL);
    if (!pHandle) {
        ERROR_AT("Failed to load %s: %s", szLibrary, dlerror());
    }
    return pHandle;
}

template <typename Fn>
bool Find(void *pHandle, const char *szName, Fn *pFn)
{
    void *pSymbol = dlsym(pHandle, szName);
    if (!pSymbol) {
        ERROR_AT("Failed to find %s: %s", szName, dlerror());
        return false;
    }
    *pFn = reinterpret_cast<Fn>(pSymbol);
    return true;
}

// The libraries stay loaded for the life of the process: the collator and the table point into them.
const IcuCalls *Load()
{
    static IcuCalls calls{};
    void *pCommon = Open(VLIBC_ICU_SONAME("icuuc"));
    void *pI18n = pCommon ? Open(VLIBC_ICU_SONAME("icui18n")) : nullptr;
    if (!pI18n) {
        return nullptr;
    }
    const bool fFound = Find(pCommon, VLIBC_ICU_TEXT(u_strFromUTF8), &calls.strFromUTF8) &&
                        Find(pCommon, VLIBC_ICU_TEXT(u_strToUTF8), &calls.strToUTF8) &&
                        Find(pCommon, VLIBC_ICU_TEXT(u_strToUpper), &calls.strToUpper) &&
                        Find(pI18n, VLIBC_ICU_TEXT(ucol_open), &calls.collatorOpen) &&
                        Find(pI18n, VLIBC_ICU_TEXT(ucol_strcoll), &calls.collatorCompare) &&
                        Find(pI18n, VLIBC_ICU_TEXT(ucol_close), &calls.collatorClose);
    return fFound ? &calls : nullptr;
}

} // namespace

const IcuCalls *IcuLoad()
{
    // Initialised once, also when several threads ask at the same time.
    static const IcuCalls *const pCalls = Load();
    return pCalls;
}
