// Link-time stand-ins for operations and state that other branches provide (pending.h and the
// run-wide state of upgrade_run.h). Each fails clearly; remove it when the real one lands.
#include "pending.h"
#include "upgrade_run.h"

#include <syslog.h>

namespace {
void NotAvailable(const char *name)
{
    syslog(LOG_ERR, "%s:%d %s is not available in this build", __FILE_NAME__, __LINE__, name);
}
}  // namespace

int gSupportEmmcBoot;
int gIsNetworkInstall;
int gGroupUpdate;
char gszUpgradeVolume[32] = "/volume1";
char gszPatchDir[256];
char gszDevMtdPartition[256];
int gSmallUpdate;
int gFinalLetterS;
int gAlwaysDecompress;

int FSInfoGetByPath(const char *, FS_INFO **) { NotAvailable("FSInfoGetByPath"); return -1; }
void FSInfoFree(FS_INFO *) {}

int UPDTGetSystemInfo(const char *, UPDT_SYSTEM_INFO *, int *) { NotAvailable("UPDTGetSystemInfo"); return -1; }
int UPDTGetPatchVersion(const char *, UPDT_PATCH_VERSION *, int *) { NotAvailable("UPDTGetPatchVersion"); return -1; }

int UPDTSetProgress(int, int) { NotAvailable("UPDTSetProgress"); return -1; }
void UPDTLogWrite(const char *) { NotAvailable("UPDTLogWrite"); }

int VEXABootVerifyPatch(const char *) { NotAvailable("VEXABootVerifyPatch"); return -1; }
