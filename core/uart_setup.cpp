// Puts a serial line into 9600 baud, 8N1, no flow control, raw local mode.
#include <termios.h>

#include "vlibc/conf.h"

int VLIBCUartSetup(int fd)
{
    if (fd < 0) {
        return -1;
    }
    struct termios tio {};
    if (tcgetattr(fd, &tio) != 0) {
        tio = termios{};
    }
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tio.c_cflag &= ~(CRTSCTS | PARENB | CSTOPB | CSIZE);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_lflag = 0;
    tcsetattr(fd, TCSANOW, &tio);  // best effort: the line may not be a terminal at all
    return 0;
}
