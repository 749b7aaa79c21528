// The power-on schedule and hardware events, against an emulated "/dev/vexabios"
// and a pseudo-terminal in the place of "/dev/ttyS1".
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/mount.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "vexa/external.h"
#include "vlibc/conf.h"
#include "vlibc/error.h"
#include "vxtesting/appliance.h"
#include "vxtesting/bios.h"
#include "vxtesting/emulation.h"

namespace {

using testing::Contains;
using testing::HasSubstr;

// Expects the request to be exactly the size of the schedule block; copies at most that many
// bytes, so a shorter or longer request shows up as a failed check instead of an overrun.
VEXA_POWER_SCHEDULE FromBytes(const std::vector<uint8_t> &bytes)
{
    VEXA_POWER_SCHEDULE s{};
    EXPECT_EQ(bytes.size(), sizeof s);
    std::memcpy(&s, bytes.data(), std::min(bytes.size(), sizeof s));
    return s;
}

// The event code is read from the first four bytes of the request, so the request must hold at
// least four bytes.
int32_t EventCode(const vxt::BiosRequest &r)
{
    int32_t code = 0;
    std::memcpy(&code, r.bytes.data(), sizeof code);
    return code;
}

// tzset is called after setenv so that the library's local-time conversions pick up the new zone
// in this process at once.
void SetZone(const char *szTz)
{
    setenv("TZ", szTz, 1);
    tzset();
}

// Every test talks to a fresh emulated driver; the hardware events go to it
// unless a test says the model has the second serial line.
class External : public testing::Test {
protected:
    // The emulator is bound over "/dev/vexabios" before any call. Starting with the serial line
    // off sends events to the driver unless a test turns the line on.
    void SetUp() override
    {
        ASSERT_TRUE(vxt::InSandbox()) << "binds over /dev: run only inside appliance-run";
        bios_ = std::make_unique<vxt::BiosEmulator>();
        bios_->BindOver("/dev/vexabios");
        UseSerialLine(false);
    }
    void TearDown() override
    {
        // The zone is put back to UTC so that one test's TZ cannot shift another's schedule.
        bios_.reset();
        SetZone("UTC0");
    }
    static void UseSerialLine(bool yes)
    {
        // Both globals are set together, so the route is fixed by the test rather than by the
        // model.
        gSupportUart2Cached = 1;
        gSupportUart2 = yes ? 1 : 0;
    }
    std::unique_ptr<vxt::BiosEmulator> bios_;
};

// A local entry and the entry the driver must receive once it is converted to UTC.
struct ZoneCase {
    const char *name;
    const char *tz;
    VEXA_POWER_ENTRY local;
    VEXA_POWER_ENTRY utc;
};

TEST_F(External, EnabledScheduleReachesTheDriverInUtc)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // "UTC-8" in POSIX TZ means eight hours ahead. So 02:30 local on weekday bit 0x02 is 18:30 UTC
    // the day before, bit 0x01, and 07:00 on bit 0x01 becomes 23:00 on bit 0x40. With daylight
    // time all year, EST is four hours behind: 22:15 on bit 0x40 becomes 02:15 on bit 0x01. IST
    // 00:10 minus 5:30 is 18:40 the day before. NST 10:45 plus 3:30 is 14:15 the same day.
    const ZoneCase kCases[] = {
        {"UTC+8 moves to the day before", "UTC-8", {30, 2, 0x02}, {30, 18, 0x01}},
        {"UTC+8 wraps weekday 0 to 6", "UTC-8", {0, 7, 0x01}, {0, 23, 0x40}},
        {"UTC-5 with daylight time in force", "EST5EDT4,0/0,J365/25", {15, 22, 0x40}, {15, 2, 0x01}},
        {"UTC+5:30 borrows an hour", "IST-5:30", {10, 0, 0x01}, {40, 18, 0x40}},
        {"UTC-3:30 carries an hour", "NST3:30", {45, 10, 0x08}, {15, 14, 0x08}},
        {"every day stays every day", "UTC-8", {0, 3, 0x7f}, {0, 19, 0x7f}},
        {"bit 7 is dropped", "UTC0", {5, 6, 0x81}, {5, 6, 0x01}},
    };
    for (const ZoneCase &c : kCases) {
        SCOPED_TRACE(c.name);
        SetZone(c.tz);
        bios_->Clear();
        VEXA_POWER_SCHEDULE schedule{};
        schedule.count = 2;
        schedule.enabled = 1;
        schedule.entries[0] = c.local;
        schedule.entries[1] = c.local;
        // Set so that the zeroed tail checked below proves entries past count are cleared, not
        // copied.
        schedule.entries[5] = {1, 1, 1};   // beyond count: not sent
        ASSERT_EQ(VEXAExternalAutoPowerOnHWSet(&schedule), 0);

        // One schedule request followed by one event request; event 0x5700 follows an enabled
        // schedule.
        const auto requests = bios_->Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].command, vxt::BiosEmulator::kSetSchedule);
        const VEXA_POWER_SCHEDULE sent = FromBytes(requests[0].bytes);
        EXPECT_EQ(sent.count, 2);
        EXPECT_EQ(sent.enabled, 1);
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(sent.entries[i].minute, c.utc.minute);
            EXPECT_EQ(sent.entries[i].hour, c.utc.hour);
            EXPECT_EQ(sent.entries[i].weekdays, c.utc.weekdays);
        }
        // Every entry from count onward must be zero in what is sent.
        for (int i = 2; i < VEXA_POWER_ENTRY_MAX; ++i)
            EXPECT_EQ(sent.entries[i].minute | sent.entries[i].hour | sent.entries[i].weekdays, 0) << "entry " << i;
        EXPECT_EQ(requests[1].command, vxt::BiosEmulator::kEvent);
        EXPECT_EQ(EventCode(requests[1]), 0x5700);
        // The caller's schedule is left as it was.
        EXPECT_EQ(schedule.entries[0].hour, c.local.hour);
    }
}

// A disabled schedule skips zone conversion. It goes byte for byte as the caller built it,
// out-of-range entries included, and is followed by event 0x5701.
TEST_F(External, DisabledScheduleGoesAsGivenAndEmptyOneAsZeroes)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    SetZone("UTC-8");
    VEXA_POWER_SCHEDULE disabled{};
    disabled.count = 3;
    disabled.enabled = 0;
    for (int i = 0; i < VEXA_POWER_ENTRY_MAX; ++i)
        disabled.entries[i] = {static_cast<uint8_t>(i), static_cast<uint8_t>(200 - i), static_cast<uint8_t>(i * 7)};
    ASSERT_EQ(VEXAExternalAutoPowerOnHWSet(&disabled), 0);
    auto requests = bios_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto *raw = reinterpret_cast<const uint8_t *>(&disabled);
    EXPECT_EQ(requests[0].bytes, std::vector<uint8_t>(raw, raw + sizeof disabled));
    EXPECT_EQ(EventCode(requests[1]), 0x5701);

    bios_->Clear();
    // A count of 0 clears every entry but keeps the enabled value as given. Any nonzero enabled
    // value yields event 0x5700.
    VEXA_POWER_SCHEDULE empty = disabled;
    empty.count = 0;
    empty.enabled = 7;
    ASSERT_EQ(VEXAExternalAutoPowerOnHWSet(&empty), 0);
    requests = bios_->Requests();
    ASSERT_EQ(requests.size(), 2u);
    VEXA_POWER_SCHEDULE expected{};
    expected.enabled = 7;
    const auto *zero = reinterpret_cast<const uint8_t *>(&expected);
    EXPECT_EQ(requests[0].bytes, std::vector<uint8_t>(zero, zero + sizeof expected));
    EXPECT_EQ(EventCode(requests[1]), 0x5700);
}

TEST_F(External, ScheduleFailures)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    // The error record is cleared first so the checks below see only what the null call set.
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VEXAExternalAutoPowerOnHWSet(nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_STREQ(VLIBCErrorFileGet(), "external_auto_power_on_hw_set.cpp");

    struct Bad {
        const char *name;
        int count;
        VEXA_POWER_ENTRY entry;
    };
    const Bad kBad[] = {
        {"more entries than the block holds", 101, {0, 0, 1}},
        {"minute 60", 1, {60, 0, 1}},
        {"hour 24", 1, {0, 24, 1}},
    };
    // Each bad schedule is refused before the device is opened, so no request is ever made.
    for (const Bad &b : kBad) {
        SCOPED_TRACE(b.name);
        VEXA_POWER_SCHEDULE s{};
        s.count = b.count;
        s.enabled = 1;
        s.entries[0] = b.entry;
        EXPECT_EQ(VEXAExternalAutoPowerOnHWSet(&s), -1);
        EXPECT_EQ(bios_->Opens(), 0);
    }

    VEXA_POWER_SCHEDULE good{};
    good.count = 1;
    good.enabled = 1;
    good.entries[0] = {0, 0, 1};
    // When the driver refuses the schedule, the call fails and no event follows.
    bios_->FailRequest(vxt::BiosEmulator::kSetSchedule, EIO);
    EXPECT_EQ(VEXAExternalAutoPowerOnHWSet(&good), -1);
    auto requests = bios_->Requests();
    ASSERT_EQ(requests.size(), 1u) << "no event after a refused schedule";
    EXPECT_EQ(requests[0].error, EIO);

    bios_->Clear();
    // When the device cannot be opened, nothing is sent at all.
    bios_->FailOpen(ENXIO);
    EXPECT_EQ(VEXAExternalAutoPowerOnHWSet(&good), -1);
    EXPECT_TRUE(bios_->Requests().empty());
}

// len goes out as given even when the data is cut. The data is copied up to len, stops at the
// first NUL, holds at most 127 bytes, and the rest of the field is zero.
TEST_F(External, DriverEventCarriesCodeLengthAndBoundedData)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const std::string longData(200, 'x');
    struct Case {
        const char *name;
        int code;
        int len;
        const char *data;
        std::string expectedData;
    };
    const Case kCases[] = {
        {"no data", 0x5400, 0, nullptr, ""},
        {"short text", 0x4002, 5, "hello", "hello"},
        {"length below the text", 0x4003, 3, "hello", "hel"},
        {"copy stops at a NUL", 0x5100, 6, "ab\0cd", "ab"},
        {"200 bytes cut to 127", 0x5200, 200, longData.c_str(), std::string(127, 'x')},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        bios_->Clear();
        ASSERT_EQ(VEXAHWEventSend(c.code, c.len, c.data), 0);
        const auto requests = bios_->Requests();
        ASSERT_EQ(requests.size(), 1u);
        ASSERT_EQ(requests[0].command, vxt::BiosEmulator::kEvent);
        ASSERT_EQ(requests[0].bytes.size(), sizeof(VEXA_HW_EVENT));
        VEXA_HW_EVENT event{};
        std::memcpy(&event, requests[0].bytes.data(), sizeof event);
        EXPECT_EQ(event.code, c.code);
        EXPECT_EQ(event.len, c.len);
        std::string expected = c.expectedData;
        expected.resize(sizeof event.data, '\0');
        EXPECT_EQ(std::string(event.data, sizeof event.data), expected);
    }
}

TEST_F(External, DriverEventFailures)
{
    // A null pointer with a positive length is refused. A negative length returns 0 but sends
    // nothing, so neither call opens the device.
    EXPECT_EQ(VEXAHWEventSend(0x5400, 5, nullptr), -1);
    EXPECT_EQ(VEXAHWEventSend(0x5400, -1, "x"), 0);
    EXPECT_EQ(bios_->Opens(), 0) << "nothing is sent for those";
    bios_->FailRequest(vxt::BiosEmulator::kEvent, EINVAL);
    EXPECT_EQ(VEXAHWEventSend(0x5400, 0, nullptr), -1);
    bios_->FailOpen(ENOENT);
    EXPECT_EQ(VEXAHWEventSend(0x5400, 0, nullptr), -1);
}

// A pseudo-terminal bound over "/dev/ttyS1"; the test reads what reached the line.
class SerialLine {
public:
    SerialLine()
    {
        char name[256];
        // The name of the terminal end is kept so it can be bind-mounted over "/dev/ttyS1".
        if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        // A bind mount needs an existing target, so an empty file is created at "/dev/ttyS1"
        // first.
        const int fd = open("/dev/ttyS1", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0)
            throw std::runtime_error("cannot create /dev/ttyS1");
        close(fd);
        if (mount(name, "/dev/ttyS1", nullptr, MS_BIND, nullptr) != 0)
            throw std::runtime_error(std::string("cannot bind ") + name + " over /dev/ttyS1");
        termios t{};
        tcgetattr(slave_, &t);
        // Parity, two stop bits, canonical mode and echo are switched on on purpose. The checks
        // after sending prove the library resets them.
        t.c_cflag |= PARENB | CSTOPB;
        t.c_lflag |= ICANON | ECHO;
        tcsetattr(slave_, TCSANOW, &t);
    }
    ~SerialLine()
    {
        // Detached lazily so the unmount succeeds even if the terminal end is still held open;
        // then the placeholder file is removed.
        umount2("/dev/ttyS1", MNT_DETACH);
        unlink("/dev/ttyS1");
        close(slave_);
        close(master_);
    }
    // Exactly count bytes, waiting for the line (the test's own end stays open,
    // so the line never hangs up).
    std::string Read(size_t count)
    {
        std::string got;
        while (got.size() < count) {
            pollfd p{master_, POLLIN, 0};
            // Each wait lasts up to 30 seconds. On a timeout or a failed read the loop stops and
            // returns fewer bytes, so the comparison fails instead of hanging.
            if (poll(&p, 1, 30000) != 1)
                break;
            char buf[64];
            const ssize_t n = read(master_, buf, std::min(sizeof buf, count - got.size()));
            if (n <= 0)
                break;
            got.append(buf, static_cast<size_t>(n));
        }
        return got;
    }
    bool Idle()
    {
        // A zero timeout: true only when nothing more is waiting, which shows no extra bytes
        // followed the expected ones.
        pollfd p{master_, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }
    termios Attributes() const
    {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }

private:
    int master_ = -1;
    int slave_ = -1;
};

TEST_F(External, SerialLineCommands)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    UseSerialLine(true);
    SerialLine line;
    struct Case {
        int code;
        std::string bytes;
    };
    // Codes outside the table are looked up by bits 8 to 15. 0x0812 and 0x1034 both give "8",
    // 0x0900 and 0x1105 both give ";", and 0x5208 and 0x0000 give a single NUL byte.
    const Case kCases[] = {
        {0x4002, "4"}, {0x4003, "5"}, {0x5100, "B"}, {0x5101, "@"}, {0x5102, "A"}, {0x5200, "8"},
        {0x5201, ":"}, {0x5202, ";"}, {0x5203, "7"}, {0x5204, "9"}, {0x5205, "LA1"}, {0x5206, "LA2"},
        {0x5207, "LA3"}, {0x5301, "3"}, {0x5302, "2"}, {0x5400, "1"}, {0x5500, "q"}, {0x5600, "p"},
        {0x5700, "s"}, {0x5701, "r"}, {0x5800, "u"}, {0x5801, "t"},
        // Codes not in the table fall back by bits 8 to 15.
        {0x0812, "8"}, {0x1034, "8"}, {0x0900, ";"}, {0x1105, ";"}, {0x5208, std::string(1, '\0')},
        {0x0000, std::string(1, '\0')},
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << c.code);
        // Length and data never go out on the line.
        ASSERT_EQ(VEXAHWEventSend(c.code, 4, "data"), 0);
        EXPECT_EQ(line.Read(c.bytes.size()), c.bytes);
        EXPECT_TRUE(line.Idle());
    }
    // After the sends the line is 9600 baud with eight data bits, no parity, one stop bit, no
    // hardware flow control, and neither canonical mode nor echo, whatever the constructor set.
    const termios t = line.Attributes();
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    EXPECT_EQ(bios_->Opens(), 0) << "the driver is not used on the serial path";

    // A negative length sends nothing.
    EXPECT_EQ(VEXAHWEventSend(0x5400, -1, "x"), 0);
    EXPECT_TRUE(line.Idle());

    // A schedule's event goes out on the line too.
    VEXA_POWER_SCHEDULE off{};
    // An all-zero schedule is a disabled one, so its event 0x5701 appears on the line as "r".
    ASSERT_EQ(VEXAExternalAutoPowerOnHWSet(&off), 0);
    EXPECT_EQ(line.Read(1), "r");
}

TEST_F(External, SerialLineThatCannotBeOpened)
{
    UseSerialLine(true);
    // No SerialLine is made here, so "/dev/ttyS1" is absent. The open fails with ENOENT and is
    // logged with errno 2.
    EXPECT_EQ(VEXAHWEventSend(0x5400, 0, nullptr), -1);
    EXPECT_THAT(vxt::SandboxSyslogLines(), Contains("open uart2 error, error=(2)No such file or directory"));
}

}  // namespace
