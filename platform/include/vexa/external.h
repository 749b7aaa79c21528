#pragma once
// The hardware-control driver "/dev/vexabios" and the second serial line: the
// automatic power-on schedule and hardware events.

#include <sys/ioctl.h>

#include <cstddef>
#include <cstdint>

inline constexpr const char *VEXA_BIOS_DEVICE = "/dev/vexabios";
inline constexpr const char *VEXA_UART2_DEVICE = "/dev/ttyS1";
inline constexpr int VEXA_POWER_ENTRY_MAX = 100;

// One power-on time: the weekdays bit i selects weekday i (bit 7 carries nothing).
struct VEXA_POWER_ENTRY {
    uint8_t minute;
    uint8_t hour;
    uint8_t weekdays;
};
static_assert(sizeof(VEXA_POWER_ENTRY) == 3);

// The schedule as the driver takes it; entries beyond count are zero.
struct VEXA_POWER_SCHEDULE {
    int32_t count;
    int32_t enabled;
    VEXA_POWER_ENTRY entries[VEXA_POWER_ENTRY_MAX];
};
static_assert(sizeof(VEXA_POWER_SCHEDULE) == 308);
static_assert(offsetof(VEXA_POWER_SCHEDULE, enabled) == 4 && offsetof(VEXA_POWER_SCHEDULE, entries) == 8);

// A hardware event: data holds at most 127 bytes and always ends with a NUL.
struct VEXA_HW_EVENT {
    int32_t code;
    int32_t len;
    char data[128];
};
static_assert(sizeof(VEXA_HW_EVENT) == 136);
static_assert(offsetof(VEXA_HW_EVENT, len) == 4 && offsetof(VEXA_HW_EVENT, data) == 8);

// The driver's clock; only seconds, minutes and hours are read.
struct VEXA_HW_CLOCK {
    uint8_t sec;
    uint8_t min;
    uint8_t hour;
    uint8_t rest[4];
};
static_assert(sizeof(VEXA_HW_CLOCK) == 7);

#define VEXA_BIOS_SET_POWER_SCHEDULE _IOWR('K', 0x13, VEXA_POWER_SCHEDULE)
#define VEXA_BIOS_HW_EVENT _IOWR('K', 0x01, VEXA_HW_EVENT)
#define VEXA_BIOS_GET_CLOCK _IOWR('K', 0x05, VEXA_HW_CLOCK)
static_assert(VEXA_BIOS_SET_POWER_SCHEDULE == 0xc1344b13u);
static_assert(VEXA_BIOS_HW_EVENT == 0xc0884b01u);
static_assert(VEXA_BIOS_GET_CLOCK == 0xc0074b05u);

// Events sent after a schedule was programmed.
inline constexpr int VEXA_EVENT_SCHEDULE_ENABLED = 0x5700;
inline constexpr int VEXA_EVENT_SCHEDULE_DISABLED = 0x5701;

// "/dev/vexabios" opened read-write, or -1 with errno from open.
int VEXABiosOpen();
// Stores the schedule (given in local time; converted to UTC when enabled) in the
// driver and sends the matching event: 0, or -1.
int VEXAExternalAutoPowerOnHWSet(const VEXA_POWER_SCHEDULE *pSchedule);
// Sends an event code to the serial line on models with "supportuart2", else to
// the driver: 0 when delivered or nothing was to be sent, -1 on failure (the
// driver request's own result on the driver path).
int VEXAHWEventSend(int code, int len, const void *pData);
