// Cached answer: the model belongs to the usbkelp line.
#include "vlibc/conf.h"

int gUsbkelpCached = 0;
int gUsbkelp = 0;

int VLIBCConfIsUsbkelp()
{
    if (gUsbkelpCached) {
        return gUsbkelp;
    }
    gUsbkelpCached = 1;
    gUsbkelp = VLIBCConfKeyIsYes("usbkelp");
    return gUsbkelp;
}
