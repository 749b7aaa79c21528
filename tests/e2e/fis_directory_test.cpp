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
// Partition offsets are added to this flash base. For example, zImage at offset 0x40000 is
// 0xF8040000 in the refusal messages.
constexpr uint32_t kBase = 0xF8000000;

// Rewrites the directory held in the "FIS Directory" partition with these records.
void WriteDirectory(vxt::FlashEmulator &flash, const std::vector<vxt::FlashDirEntry> &records)
{
    // The test takes partition 5 of the emulator's layout to be the FIS Directory, as the
    // duplicate-name message for record 5 also shows.
    const auto &dir = flash.Layout().partitions[5];
    // 0xFF is the erased state, so slots after the last record read as blank.
    std::vector<uint8_t> bytes(dir.size, 0xFF);
    for (size_t i = 0; i < records.size(); ++i) {
        // Record i fills the 256-byte slot starting at i * 256.
        std::copy(records[i].raw.begin(), records[i].raw.end(), bytes.begin() + static_cast<ptrdiff_t>(i * 256));
    }
    flash.Program(kBase + dir.offset, bytes);
}

// The name is kept next to the raw bytes so cases can rebuild a record from another's base, size
// and data length.
vxt::FlashDirEntry Record(const std::string &name, uint32_t flashBase, uint32_t size, uint32_t dataLength)
{
    vxt::FlashDirEntry e;
    e.name = name;
    e.raw = vxt::FlashEmulator::MakeDirRecord(name, flashBase, size, dataLength);
    return e;
}

// A directory is refused only where a write could miss its partition; beside each refusal, what
// must still install.
TEST(FisDirectory, RefusedOnlyWhereAWriteWouldMissItsPartition)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    VXT_REQUIRE_ROOT();
    using Records = std::vector<vxt::FlashDirEntry>;
    struct Case {
        const char *name;
        std::function<void(Records &)> edit;
        int status;
        const char *line;  // logged by a refusal
    } const cases[] = {
        // Looked up ignoring case, "ZIMAGE" would be found first and the kernel written over rd.gz.
        {"two names equal ignoring case",
         [](Records &d) { d.insert(d.begin() + 1, Record("ZIMAGE", d[2].flashBase, d[2].size, d[2].dataLength)); }, 18,
         "FIS records 1 [ZIMAGE] and 2 [zImage] have the same name ignoring case"},
        {"two names equal to the looked-up FIS Directory",
         [](Records &d) { d.push_back(Record("fis directory", d[3].flashBase, d[3].size, d[3].dataLength)); }, 18,
         "FIS records 5 [FIS Directory] and 6 [fis directory] have the same name ignoring case"},
        {"zImage reaching into rd.gz",
         [](Records &d) { d[1] = Record("zImage", d[1].flashBase, d[1].size + 0x10000, d[1].dataLength); }, 19,
         "partitions [zImage] 0xF8040000+0x210000 and [rd.gz] 0xF8240000+0x190000 overlap"},
        // The run never looks these names up.
        {"unrelated records equal ignoring case",
         [](Records &d) {
             // Both copies span vendor's range (d[3]) with no data, and the run must still
             // install.
             d.push_back(Record("spare", d[3].flashBase, d[3].size, 0));
             d.push_back(Record("SPARE", d[3].flashBase, d[3].size, 0));
         },
         0, nullptr},
        {"two records with empty names",
         [](Records &d) {
             d.push_back(Record("", d[3].flashBase, d[3].size, 0));
             d.push_back(Record("", d[4].flashBase, d[4].size, 0));
         },
         0, nullptr},
        // Fixed partitions without an image are never written.
        {"RedBoot Config reaching into FIS Directory",
         [](Records &d) { d[4] = Record("RedBoot Config", d[4].flashBase, d[4].size + 0x10000, d[4].dataLength); }, 0,
         nullptr},
        {"vendor reaching into RedBoot Config",
         [](Records &d) { d[3] = Record("vendor", d[3].flashBase, d[3].size + 0x10000, d[3].dataLength); }, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vxt::FlashEmulator flash;
        // Partitions 0 to 4 get seeded random data (seeds 40 to 44), so a stray write shows when
        // images are compared.
        for (int d = 0; d < 5; ++d) {
            flash.SetPartitionContent(d, vxt::FlashEmulator::RandomBytes(flash.Layout().partitions[d].dataLength, 40 + d));
        }
        // The emulator's own directory is edited and written back over the FIS Directory
        // partition.
        auto records = flash.Directory();
        c.edit(records);
        WriteDirectory(flash, records);
        // This snapshot is the reference for the no-change checks on both branches.
        const auto before = flash.Image();

        vxt::Appliance app;
        app.AddVolume("/volume1");
        app.MakeDir(kPatchDir);
        vxt::InstallRelease(app);
        // Each emulated device is bound as /dev/mtdN, so the updater opens the emulator in place
        // of real flash.
        for (int d = 0; d < flash.DeviceCount(); ++d) {
            app.Bind(flash.Device(d), "/dev/mtd" + std::to_string(d));
        }
        const auto zImage = vxt::FlashEmulator::RandomBytes(0x150000, 41);
        app.WriteFile(std::string(kPatchDir) + "/zImage", std::string(zImage.begin(), zImage.end()));

        vxt::RunResult r = app.RunUpdater({"-g"});

        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string progress = app.ReadFile("/tmp/update.progress");
        // A refusal must log its line, leave the flash byte-identical and journal no erase or
        // place. With status 18 the progress starts "P:-18:".
        if (c.status != 0) {
            EXPECT_TRUE(progress.starts_with("P:-" + std::to_string(c.status) + ":")) << progress;
            EXPECT_TRUE(vxt::AnyLineHas(app.SyslogLines(), c.line)) << c.line;
            EXPECT_TRUE(flash.Image() == before) << "the flash changed";
            EXPECT_TRUE(flash.Journal(vxt::FlashOp::Erase).empty());
            EXPECT_TRUE(flash.Journal(vxt::FlashOp::Place).empty());
            continue;
        }
        // On success the kernel image lands at the start of partition 1.
        EXPECT_TRUE(progress.starts_with("R:0:")) << progress;
        const auto bytes = flash.PartitionBytes(1);
        EXPECT_TRUE(std::equal(zImage.begin(), zImage.end(), bytes.begin())) << "the kernel is written";
        const auto image = flash.Image();
        // Bytes below 0x40000, before zImage, are unchanged.
        EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x40000, before.begin()));
        // zImage spans 0x40000 to 0x240000 (size 0x200000). In the overlap case 0x210000 reaches
        // 0xF8250000, 0x10000 into rd.gz at 0xF8240000, so the check starts at 0x240000.
        EXPECT_TRUE(std::equal(image.begin() + 0x240000, image.begin() + 0x3F0000, before.begin() + 0x240000))
            << "nothing after the kernel changed";
        // Accepted directories must log neither kind of refusal.
        EXPECT_FALSE(vxt::AnyLineHas(app.SyslogLines(), "have the same name ignoring case"));
        EXPECT_FALSE(vxt::AnyLineHas(app.SyslogLines(), " overlap"));
    }
}

}  // namespace
