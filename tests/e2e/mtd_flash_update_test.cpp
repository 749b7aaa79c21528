// Upgrade runs of the real updater that rewrite the emulated flash bound over /dev/mtd0..5.
#include <gtest/gtest.h>

#include <vxtesting/appliance.h>
#include <vxtesting/flash.h>

#include <algorithm>
#include <string>
#include <vector>
#include "vxtesting/emulation.h"

namespace {

constexpr char kPatchDir[] = "/volume1/upd@te";
constexpr uint32_t kBase = 0xF8000000;

bool HasLine(const std::vector<std::string> &lines, const std::string &text)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

class MtdFlashUpdate : public ::testing::Test {
public:
    void SetUp() override
    {
        VXT_REQUIRE_ROOT();
        for (int d = 0; d < 5; ++d) {
            flash.SetPartitionContent(d, vxt::FlashEmulator::RandomBytes(flash.Layout().partitions[d].dataLength, 900 + d));
        }
        original = flash.Image();
        app.AddVolume("/volume1");
        app.MakeDir(kPatchDir);
        app.SetVersionFile("/etc.defaults/VERSION", {{"majorversion", "6"}, {"minorversion", "2"}, {"buildphase", "0"},
                                                     {"buildnumber", "25556"}, {"productversion", "6.2"}});
        app.SetCapability("unique", "vexa_alpine_vx1618+");
        app.SetVersionFile(std::string(kPatchDir) + "/VERSION", {{"unique", "vexa_alpine_vx1618+"}, {"majorversion", "6"},
                                                                 {"minorversion", "2"}, {"buildphase", "0"},
                                                                 {"buildnumber", "25600"}});
        for (int d = 0; d < flash.DeviceCount(); ++d) {
            app.Bind(flash.Device(d), "/dev/mtd" + std::to_string(d));
        }
        zImage = vxt::FlashEmulator::RandomBytes(0x150000 + 17, 77);
        app.WriteFile(std::string(kPatchDir) + "/zImage", std::string(zImage.begin(), zImage.end()));
    }

    // Makes the new image unwritable: a bit that the old content agrees with reads stuck.
    void StickABit()
    {
        const uint32_t offset = 0x40000 + 0x2345;
        const bool level = (original[offset] & 0x10) != 0;
        zImage[0x2345] = static_cast<uint8_t>(level ? zImage[0x2345] & ~0x10 : zImage[0x2345] | 0x10);
        app.WriteFile(std::string(kPatchDir) + "/zImage", std::string(zImage.begin(), zImage.end()));
        flash.StickBit(kBase + offset, 4, level);
    }

    vxt::FlashEmulator flash;
    vxt::Appliance app;
    std::vector<uint8_t> original;
    std::vector<uint8_t> zImage;
};

TEST_F(MtdFlashUpdate, GroupUpdateRewritesTheFlash)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    vxt::RunResult r = app.RunUpdater({"-g"});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(app.ReadFile("/tmp/update.progress").starts_with("R:0:")) << app.ReadFile("/tmp/update.progress");
    const auto bytes = flash.PartitionBytes(1);
    EXPECT_TRUE(std::equal(zImage.begin(), zImage.end(), bytes.begin()));
    EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<ptrdiff_t>(zImage.size()), bytes.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(flash.Directory()[1].dataLength, zImage.size());
    // Nothing else changed.
    const auto image = flash.Image();
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x40000, original.begin()));
    EXPECT_TRUE(std::equal(image.begin() + 0x240000, image.begin() + 0x3F0000, original.begin() + 0x240000));
    const auto lines = app.SyslogLines();
    EXPECT_TRUE(HasLine(lines, "UPDTDoPatch: Finish updating [zImage]"));
    EXPECT_TRUE(HasLine(lines, "==== Finish flash update ===="));
    EXPECT_FALSE(HasLine(lines, "szCmd=[")) << "a group update takes no backup";
    EXPECT_FALSE(app.Exists(std::string(kPatchDir) + "/b@ckup"));
}

TEST_F(MtdFlashUpdate, FailedWriteInAGroupUpdateEndsWith20WithoutRollback)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    StickABit();
    vxt::RunResult r = app.RunUpdater({"-g"});

    EXPECT_EQ(r.status, 20);
    EXPECT_TRUE(app.ReadFile("/tmp/update.progress").starts_with("P:-20:")) << app.ReadFile("/tmp/update.progress");
    const auto lines = app.SyslogLines();
    EXPECT_TRUE(HasLine(lines, "Try to Update [/dev/mtd1] 3 counts failed ..."));
    EXPECT_TRUE(HasLine(lines, "fail to patch new binaries!!"));
    EXPECT_FALSE(HasLine(lines, "(UPDTRollBack)"));
    EXPECT_EQ(flash.Directory()[1].dataLength, flash.Layout().partitions[1].dataLength) << "entry of an unverified image";
    EXPECT_FALSE(app.Exists(std::string(kPatchDir) + "/b@ckup"));
}

TEST_F(MtdFlashUpdate, FailedWriteOfASmallUpdateIsRolledBack)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    StickABit();
    vxt::RunResult r = app.RunUpdater({"-r", "/volume1"});

    EXPECT_EQ(r.status, 20);
    const auto lines = app.SyslogLines();
    EXPECT_TRUE(HasLine(lines, "szCmd=[/bin/rm -rf /volume1/upd@te/b@ckup; /bin/mkdir -p /volume1/upd@te/b@ckup]"));
    EXPECT_TRUE(HasLine(lines, "(UPDTRollBack) VEXAMTDErasePartition(/dev/mtd1)..."));
    EXPECT_FALSE(HasLine(lines, "UPDTRollBack() fail"));
    EXPECT_TRUE(flash.Image() == original) << "the flash is not as it was before the run";
    EXPECT_FALSE(app.Exists(std::string(kPatchDir) + "/b@ckup"));
}

}  // namespace
