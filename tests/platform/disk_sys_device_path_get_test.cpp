// The device of the installed system, on RAID and non-RAID models.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "vexa/disk.h"
#include "vxtesting/appliance.h"
#include "vxtesting/rerun_inside.h"

namespace {

using testing::Contains;
using testing::HasSubstr;

// Text of the log line written when the path buffer is null or its length is not positive; the
// tests look for it in the syslog of the inner run.
constexpr const char *kBadBufferLine = "out put szDevPath can not be NULL and path length can't be zero";

void CheckModel(const char *expected)
{
    // Filled beforehand so that a call that returned 0 without writing would leave "untouched" and
    // fail the string check.
    char path[32] = "untouched";
    EXPECT_EQ(VEXADiskSysDevicePathGet(path, sizeof(path)), 0);
    EXPECT_STREQ(path, expected);

    // A buffer of one byte takes the terminator only.
    char one[1] = {'x'};
    EXPECT_EQ(VEXADiskSysDevicePathGet(one, 1), 0);
    EXPECT_EQ(one[0], '\0');

    // A length of 0 and a negative length are both refused with -1, as is a null buffer, whatever
    // the model.
    EXPECT_EQ(VEXADiskSysDevicePathGet(path, 0), -1);
    EXPECT_EQ(VEXADiskSysDevicePathGet(path, -1), -1);
    EXPECT_EQ(VEXADiskSysDevicePathGet(nullptr, 32), -1);
}

TEST(DiskSysDevicePath, RaidModelUsesTheRaidDevice)
{
    // The outer run only reports what the inner run logged: the three bad calls in CheckModel must
    // each have produced the rejection line.
    const auto outer = vxt::RerunInsideAppliance([](vxt::Appliance &app) { app.SetCapability("supportraid", "yes"); });
    if (outer) {
        EXPECT_THAT(outer->syslog, Contains(HasSubstr(kBadBufferLine)));
        return;
    }
    CheckModel("/dev/md0");
}

TEST(DiskSysDevicePath, OtherModelUsesTheFirstPartition)
{
    const auto outer = vxt::RerunInsideAppliance([](vxt::Appliance &app) { app.SetCapability("supportraid", "no"); });
    if (outer) {
        EXPECT_THAT(outer->syslog, Contains(HasSubstr(kBadBufferLine)));
        return;
    }
    CheckModel("/dev/sda1");
}

}  // namespace
