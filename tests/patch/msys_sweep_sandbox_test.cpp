// Every k-th operation of an update of the eight-partition flash is made to fail, and the power is
// cut after every k-th operation: the write and then the rollback (after a reboot for a power cut)
// must leave the flash as it was, byte for byte and partition for partition. Each CTest entry runs
// one scenario and one slice of its fault points (sweep_slice.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include "msys_patch.h"
#include "sweep_slice.h"
#include "updt.h"
#include "vxtesting/appliance.h"
#include "vxtesting/emulation.h"
#include "vxtesting/flash.h"
#include "vxtesting/msys_requests.h"

VXT_MSYS_REQUESTS_ADAPTOR();

namespace {

using vxt::FlashEmulator;
using vxt::FlashFault;
using vxt::FlashOp;

constexpr uint32_t kUnit = 16384;

#if defined(__SANITIZE_ADDRESS__)
constexpr int kPointsPerKind = 6;
#else
constexpr int kPointsPerKind = 30;
#endif

struct Image {
    int device;
    std::string file;
    std::vector<uint8_t> bytes;
};

struct Scenario {
    const char *name;
    std::vector<Image> images;
    bool repartitions;
};

class MSysSweep : public ::testing::Test {
public:
    void SetUp() override
    {
        VXT_NEEDS_DEVICE_REQUESTS(); // the set-up already reads the table through the device
        ASSERT_TRUE(vxt::InSandbox()) << "must run inside appliance-run";
        char templ[] = "/tmp/patch.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        patchDir = templ;
        ASSERT_EQ(chdir(patchDir.c_str()), 0);
        std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", patchDir.c_str());
        gGroupUpdate = 0;
        FreshFlash();
        fresh = flash->Save();
        original = flash->Image();
        // The backups a run takes before the write; the same content comes back in every fresh flash.
        std::filesystem::create_directories(patchDir / "b@ckup");
        for (int d = 0; d < 8; ++d) {
            Write(patchDir / "b@ckup" / ("mtd_" + flash->Layout().partitions[d].name), flash->PartitionBytes(d));
        }
        // The records take their names from the table's rows.
        std::memset(grgMtdPatchInfo, 0, sizeof grgMtdPatchInfo);
        std::memcpy(grgMtdPatchInfo, grgMSysPatchInfoDefault, sizeof grgMSysPatchInfoDefault);
        fis.assign(8, FIS_DIR_ENTRY{});
        ASSERT_EQ(8, UPDTMSysGetPartitionInfo(fis.data()));
    }

    void TearDown() override
    {
        chdir("/");
        flash.reset();
        if (!HasFailure()) {
            std::filesystem::remove_all(patchDir);
        }
    }

    // A new emulator over "/dev/mtd0".."/dev/mtd7" with the same distinct content in every partition.
    void FreshFlash()
    {
        flash.reset();
        flash = std::make_unique<FlashEmulator>(vxt::FlashLayout::MSys());
        flash->BindOverDevices("/dev/mtd");
        for (int d = 0; d < 8; ++d) {
            flash->SetPartitionContent(d, FlashEmulator::RandomBytes(flash->WindowOf(d).size, 700 + d));
        }
    }

    static void Write(const std::filesystem::path &path, const std::vector<uint8_t> &bytes)
    {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    void UseImages(const Scenario &s)
    {
        for (const Image &image : s.images) {
            Write(patchDir / image.file, image.bytes);
        }
    }

    // Fills the patch table afresh and runs the write; the re-partitioned flag it left.
    int Update(int &result)
    {
        std::memset(grgMtdPatchInfo, 0, sizeof grgMtdPatchInfo);
        std::memcpy(grgMtdPatchInfo, grgMSysPatchInfoDefault, sizeof grgMSysPatchInfoDefault);
        gMtdPatchCount = UPDT_MSYS_PARTITIONS;
        EXPECT_EQ(0, UPDTMSysInitPatchInfo(fis.data(), 8));
        int repartitioned = 0;
        result = UPDTMSysDoPatch(fis.data(), 8, &repartitioned);
        return repartitioned;
    }

    // What differs from the flash before the update; empty when nothing does.
    std::string DifferenceFromOriginal() const
    {
        std::string diff;
        for (int d = 0; d < 8; ++d) {
            const auto &p = flash->Layout().partitions[d];
            const auto w = flash->WindowOf(d);
            if (w.address != p.offset || w.size != p.size) {
                diff += " mtd" + std::to_string(d) + " placed at " + std::to_string(w.address) + "+" +
                        std::to_string(w.size) + ";";
            }
        }
        // In place: a copy of the whole flash at every point costs more than the comparison.
        std::optional<size_t> differing;
        flash->View([&](std::span<const uint8_t> now) {
            if (now.size() != original.size()) {
                differing = std::min(now.size(), original.size());
            } else if (std::memcmp(now.data(), original.data(), now.size()) != 0) {
                const auto at = std::mismatch(now.begin(), now.end(), original.begin()).first;
                differing = static_cast<size_t>(at - now.begin());
            }
        });
        if (differing) {
            diff += " first differing byte at " + std::to_string(*differing) + ";";
        }
        return diff;
    }

    bool NewImagesInPlace(const Scenario &s) const
    {
        bool inPlace = true;
        for (const Image &image : s.images) {
            const auto window = flash->WindowOf(image.device);
            const size_t at = window.address - flash->Layout().origin;
            flash->View([&](std::span<const uint8_t> now) {
                inPlace = inPlace && window.size >= image.bytes.size() && at + image.bytes.size() <= now.size() &&
                          std::memcmp(now.data() + at, image.bytes.data(), image.bytes.size()) == 0;
            });
        }
        return inPlace;
    }

    // Every k-th operation of the scenario's update fails once, or the power goes after it; each
    // is rolled back to the old flash.
    void Sweep(const Scenario &s);

    std::unique_ptr<FlashEmulator> flash;
    FlashEmulator::Snapshot fresh;   // the flash as FreshFlash() left it
    std::filesystem::path patchDir;
    std::vector<uint8_t> original;
    std::vector<FIS_DIR_ENTRY> fis;
};

Scenario InPlace()
{
    return {"two images written in place",
            {{1, "zImage", FlashEmulator::RandomBytes(100 * kUnit + 5, 81)},
             {6, "Reserved1", FlashEmulator::RandomBytes(3 * kUnit, 82)}},
            false};
}

Scenario Repartitioned()
{
    return {"zImage grown past its partition: re-partitioned, every partition rewritten",
            {{1, "zImage", FlashEmulator::RandomBytes(170 * kUnit, 83)}}, true};
}

void MSysSweep::Sweep(const Scenario &s)
{
    const auto [slice, slices] = sweeptest::Slice();
    {
        SCOPED_TRACE(s.name);
        UseImages(s);
        // Every run starts from the flash as a new emulator holds it.
        flash->Restore(fresh);

        // The clean run: its journal numbers the operations.
        int result = -1;
        const int flag = Update(result);
        ASSERT_EQ(0, result);
        ASSERT_EQ(s.repartitions ? 1 : 0, flag);
        ASSERT_TRUE(NewImagesInPlace(s));
        const int operations = static_cast<int>(flash->Journal().size());
        ASSERT_GT(operations, 0);
        const int stride = std::max(1, operations / kPointsPerKind);
        std::vector<int> points;
        for (int n = 1; n <= operations; n += stride) {
            points.push_back(n);
        }
        // The last operation is always tried: a cut there leaves a finished write to undo.
        if (points.back() != operations) {
            points.push_back(operations);
        }

        int failed = 0, succeeded = 0, cuts = 0;
        size_t trial = 0;
        for (int kind = 0; kind < 2; ++kind) {
            const bool powerCut = kind == 1;
            for (int n : points) {
                if (trial++ % slices != slice) {
                    continue;
                }
                SCOPED_TRACE((powerCut ? "power cut after operation " : "failure of operation ") + std::to_string(n) +
                             " of " + std::to_string(operations));
                flash->Restore(fresh);
                flash->AddFault(powerCut ? FlashFault::PowerCutAfter(FlashOp::Any, n) : FlashFault::Fail(FlashOp::Any, n, EIO));
                const int repartitioned = Update(result);
                if (powerCut) {
                    ++cuts;
                    ASSERT_TRUE(flash->PoweredOff());
                    flash->Reboot();
                } else if (result == 0) {
                    ++succeeded;
                    EXPECT_TRUE(NewImagesInPlace(s)) << "a write that failed somewhere was reported done";
                } else {
                    ++failed;
                }
                flash->ClearFaults();
                // Every point is rolled back: after a power cut the caller cannot know how far it got.
                EXPECT_EQ(0, UPDTMSysRollBack(fis.data(), 8, repartitioned));
                const std::string diff = DifferenceFromOriginal();
                EXPECT_TRUE(diff.empty()) << "after the rollback:" << diff;
                if (HasFailure()) {
                    return;
                }
            }
        }
        std::cout << "[ sweep ] " << s.name << ": " << operations << " operations, stride " << stride << ", slice "
                  << slice << "/" << slices << ": "
                  << failed << " failures rolled back, " << succeeded << " runs done despite a failure, " << cuts
                  << " power cuts rolled back\n";
        for (const Image &image : s.images) {
            std::filesystem::remove(patchDir / image.file);
        }
    }
}

TEST_F(MSysSweep, ImagesInPlace)
{
    Sweep(InPlace());
}

TEST_F(MSysSweep, Repartitioned)
{
    Sweep(Repartitioned());
}

}  // namespace
