// Mount and unmount of a real system device on "/tmpRoot", inside an appliance that has it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "analyze.h"
#include "updt/state.h"
#include "vxtesting/appliance.h"
#include "vxtesting/rerun_inside.h"

namespace {

std::string MountTable()
{
    std::ifstream in("/proc/mounts");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(MountRootDevice, MountsAndUnmountsTheSystemDevice)
{
    const auto outer = vxt::RerunInsideAppliance([](vxt::Appliance &app) {
        app.AddBlockDevice(vxt::Appliance::MakeExtImage("ext2", "8M"), "sda1");
    });
    if (outer) {
        return;
    }
    EXPECT_EQ(UPDTMountRootPartition("/dev/sda1"), 0);
    EXPECT_NE(MountTable().find("/dev/sda1 /tmpRoot "), std::string::npos) << MountTable();
    // A second call finds it there and mounts nothing more.
    EXPECT_EQ(UPDTMountRootPartition("/dev/sda1"), 0);
    const std::string table = MountTable();
    EXPECT_EQ(table.find(" /tmpRoot "), table.rfind(" /tmpRoot ")) << table;

    gIsNetworkInstall = 1;
    EXPECT_EQ(UPDTUmount("/tmpRoot"), 0);
    EXPECT_EQ(MountTable().find(" /tmpRoot "), std::string::npos) << MountTable();
    gIsNetworkInstall = 0;
}

}  // namespace
