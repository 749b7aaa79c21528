#include "mtd_patch.h"

#include "internal_mtd.h"

int UPDTRollBackPending(void)
{
    // The same two places UPDTFinishRollBack looks at, only looked at: nothing is judged or logged
    // unless a record stands there that is not the run's own.
    char szNamed[256];
    return UPDTMtdRecordRead("UPDTRollBackPending", szNamed) == 1 || UPDTMtdMarkerPresent() ? 1 : 0;
}
