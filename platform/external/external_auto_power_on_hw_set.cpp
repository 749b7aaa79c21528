// Programs the automatic power-on schedule: local times in, UTC times stored in the driver.
#include "vlibc/scoped.h"
#include "vexa/external.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "vlibc/error.h"

namespace {

// New weekday bit for old bit i is kRotation[d + i], where d is 0 when the UTC
// time falls on the day before, 1 on the same day, 2 on the day after.
constexpr uint8_t kRotation[9] = {0x40, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x01};

using Fd = vlibc::UniqueFd;

// Seconds to add to a local time to get UTC, daylight-saving time included.
long UtcOffset()
{
    tzset();
    const time_t now = time(nullptr);
    tm local{};
    long shift = 0;
    if (localtime_r(&now, &local) != nullptr && local.tm_isdst == 1) {
        local.tm_isdst = 0;
        const time_t standard = mktime(&local);
        if (standard != static_cast<time_t>(-1))
            shift = static_cast<long>(standard - now);
    }
    return timezone - shift;
}

// Every entry the conversion reads must lie inside the block and the rotation table.
bool ScheduleInRange(const VEXA_POWER_SCHEDULE &schedule)
{
    if (schedule.count > VEXA_POWER_ENTRY_MAX)
        return false;
    for (int i = 0; i < schedule.count; ++i)
        if (schedule.entries[i].minute > 59 || schedule.entries[i].hour > 23)
            return false;
    return true;
}

bool Convert(const VEXA_POWER_SCHEDULE &in, VEXA_POWER_SCHEDULE &out)
{
    const long offset = UtcOffset();
    const int minuteOffset = static_cast<int>((offset % 3600) / 60);
    const int hourOffset = static_cast<int>(offset / 3600);
    for (int i = 0; i < in.count; ++i) {
        const VEXA_POWER_ENTRY &e = in.entries[i];
        const int m = e.minute + minuteOffset;
        const int carry = m < 0 ? -1 : (m > 59 ? 1 : 0);
        const int h = e.hour + carry + hourOffset + 24;
        const int day = h / 24;
        if (h < 0 || day > 2)
            return false;
        uint8_t weekdays = 0;
        for (int bit = 0; bit < 7; ++bit)
            if (e.weekdays & (1u << bit))
                weekdays |= kRotation[day + bit];
        out.entries[i].minute = static_cast<uint8_t>((m + 60) % 60);
        out.entries[i].hour = static_cast<uint8_t>(h % 24);
        out.entries[i].weekdays = weekdays;
    }
    return true;
}

}  // namespace

int VEXAExternalAutoPowerOnHWSet(const VEXA_POWER_SCHEDULE *pSchedule)
{
    if (pSchedule == nullptr) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (pSchedule->enabled != 0 && !ScheduleInRange(*pSchedule)) {
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    Fd bios(VEXABiosOpen());
    if (bios.get() < 0)
        return -1;

    VEXA_POWER_SCHEDULE block{};
    block.count = pSchedule->count;
    block.enabled = pSchedule->enabled;
    // A disabled schedule goes to the driver as the caller gave it.
    VEXA_POWER_SCHEDULE request = *pSchedule;
    if (pSchedule->enabled != 0) {
        if (!Convert(*pSchedule, block))
            return -1;
        request = block;
    }
    if (ioctl(bios.get(), VEXA_BIOS_SET_POWER_SCHEDULE, &request) < 0)
        return -1;
    VEXAHWEventSend(pSchedule->enabled != 0 ? VEXA_EVENT_SCHEDULE_ENABLED : VEXA_EVENT_SCHEDULE_DISABLED, 0, nullptr);
    return 0;
}
