// Upgrade runs over an emulated flash whose FIS directory would aim a write at the wrong partition:
// the run is refused before anything is erased.
#include <gtest/gtest.h>

#include <vxtesting/appliance.h>
#include <vxtesting/emulation.h>
#include <vxtesting/flash.h>
#include <vxtesting/test_data.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr char kPatchDir[] = "/volume1/upd@te";
constexpr uint32_t kBase = 0xF8000000;

// Rewrites the directory held in the "FIS Directory" partition with these records.
void WriteDirectory(vxt::FlashEmulator &flash, const std::vector<vxt::FlashDirEntry> &records)
{
    const auto &dir = flash.Layout().partitions[5];
    std::vector<uint8_t> bytes(dir.size, 0xFF);
    for (size_t i = 0; i < records.size(); ++i) {
        std::copy(records[i].raw.begin(), records[i].raw.end(), bytes.begin() + static_cast<ptrdiff_t>(i * 256));
    }
    flash.Program(kBase + dir.offset, bytes);
}

vxt::FlashDirEntry Record(const std::string &name, uint32_t flashBase, uint32_t size, uint32_t dataLength)
{
    vxt::FlashDirEntry e;
    e.name = name;
    e.raw = vxt::FlashEmulator::MakeDirRecord(name, flashBase, size, dataLength);
    return e;
}

TEST(FisDirectory, UnusableDirectoriesAreRefusedBeforeTheFlashChanges)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    VXT_REQUIRE_ROOT();
    struct Case {
        const char *name;
        std::function<void(std::vector<vxt::FlashDirEntry> &)> edit;
        int status;
        const char *line;
    } const cases[] = {
        // Looked up ignoring case, "ZIMAGE" would be found first and the kernel written over rd.gz.
        {"two names equal ignoring case",
         [](std::vector<vxt::FlashDirEntry> &d) {
             d.insert(d.begin() + 1, Record("ZIMAGE", d[2].flashBase, d[2].size, d[2].dataLength));
         },
         18, "FIS records 1 [ZIMAGE] and 2 [zImage] have the same name ignoring case"},
        {"zImage reaching into rd.gz",
         [](std::vector<vxt::FlashDirEntry> &d) {
             d[1] = Record("zImage", d[1].flashBase, d[1].size + 0x10000, d[1].dataLength);
         },
         19, "partitions [zImage] 0xF8040000+0x210000 and [rd.gz] 0xF8240000+0x190000 overlap"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vxt::FlashEmulator flash;
        for (int d = 0; d < 5; ++d) {
            flash.SetPartitionContent(d, vxt::FlashEmulator::RandomBytes(flash.Layout().partitions[d].dataLength, 40 + d));
        }
        auto records = flash.Directory();
        c.edit(records);
        WriteDirectory(flash, records);
        const auto before = flash.Image();

        vxt::Appliance app;
        app.AddVolume("/volume1");
        app.MakeDir(kPatchDir);
        vxt::InstallRelease(app);
        for (int d = 0; d < flash.DeviceCount(); ++d) {
            app.Bind(flash.Device(d), "/dev/mtd" + std::to_string(d));
        }
        const auto zImage = vxt::FlashEmulator::RandomBytes(0x150000, 41);
        app.WriteFile(std::string(kPatchDir) + "/zImage", std::string(zImage.begin(), zImage.end()));

        vxt::RunResult r = app.RunUpdater({"-g"});

        EXPECT_EQ(r.status, c.status);
        EXPECT_TRUE(app.ReadFile("/tmp/update.progress").starts_with("P:-" + std::to_string(c.status) + ":"))
            << app.ReadFile("/tmp/update.progress");
        EXPECT_TRUE(vxt::AnyLineHas(app.SyslogLines(), c.line)) << c.line;
        EXPECT_TRUE(flash.Image() == before) << "the flash changed";
        EXPECT_TRUE(flash.Journal(vxt::FlashOp::Erase).empty());
        EXPECT_TRUE(flash.Journal(vxt::FlashOp::Place).empty());
    }
}

}  // namespace
