/*
 * Opens the BIOS device read-write and close-on-exec, returning open's result.
 */
#include "vexa/external.h"

#include <fcntl.h>

int VEXABiosOpen()
{
    return open(VEXA_BIOS_DEVICE, O_RDWR | O_CLOEXEC);
}
