#include "vlibc/error.h"

// One record for the whole process; never cleared, success leaves it alone.
static int gErrorCode = 0;
static const char *gszErrorFile = nullptr;
static int gErrorLine = 0;

void VLIBCErrorSet(int code, const char *szFile, int line)
{
    gErrorCode = code;
    gszErrorFile = szFile;
    gErrorLine = line;
}

int VLIBCErrorCodeGet()
{
    return gErrorCode;
}

const char *VLIBCErrorFileGet()
{
    return gszErrorFile;
}

int VLIBCErrorLineGet()
{
    return gErrorLine;
}
