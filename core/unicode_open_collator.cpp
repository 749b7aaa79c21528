#include <atomic>

#include "internal_icu.h"
#include "vlibc/error.h"
#include "vlibc/unicode.h"

// Opened on first use and kept, never closed, for the life of the process. Threads that ask
// first at the same time each open one: the first to publish its own wins, the others close
// theirs and take it.
static std::atomic<UCollator *> gpCollator{nullptr};

UCollator *VLIBCUnicodeOpenCollator()
{
    if (UCollator *pCollator = gpCollator.load(std::memory_order_acquire)) {
        return pCollator;
    }
    const IcuCalls *pIcu = IcuLoad();
    if (!pIcu) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return nullptr;
    }
    UErrorCode status = U_ZERO_ERROR;
    UCollator *pOpened = pIcu->collatorOpen("", &status);
    if (!pOpened) {
        VLIBC_ERROR_SET(VLIBC_ERR_OPEN);
        return nullptr;
    }
    UCollator *pPublished = nullptr;
    if (!gpCollator.compare_exchange_strong(pPublished, pOpened, std::memory_order_acq_rel)) {
        pIcu->collatorClose(pOpened);
        return pPublished;
    }
    return pOpened;
}
