// Serial-line set-up, on a pseudo-terminal.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "vlibc/conf.h"

TEST(UartSetup, PutsTheLineInto9600Baud8N1Raw)
{
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before {};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    // Parity, two stop bits, hardware flow control and canonical echo mode are switched on first,
    // so the checks afterwards show the set-up clearing each one rather than finding it already
    // off.
    before.c_cflag |= PARENB | CSTOPB | CRTSCTS;
    before.c_lflag |= ICANON | ECHO | ISIG;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);

    EXPECT_EQ(VLIBCUartSetup(slave), 0);

    termios after {};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(cfgetispeed(&after), B9600);
    EXPECT_EQ(cfgetospeed(&after), B9600);
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(after.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // The receiver is enabled and the modem control lines are ignored, both checked as one masked
    // value.
    EXPECT_EQ(after.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), 0u);
    // Input and output processing stay as they were.
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    close(slave);
    close(master);
}

TEST(UartSetup, NegativeDescriptorFailsAndANonTerminalStillSucceeds)
{
    // Only a negative descriptor fails; a pipe end, though not a terminal, still gets 0.
    EXPECT_EQ(VLIBCUartSetup(-1), -1);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(VLIBCUartSetup(fds[0]), 0);
    close(fds[0]);
    close(fds[1]);
}
