#pragma once
// A patch directory and the emulated flash bound over "/dev/mtd0".."/dev/mtd5", for tests of
// the MTD patch running inside the appliance sandbox.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "mtd_patch.h"
#include "updt.h"
#include "vxtesting/appliance.h"
#include "vxtesting/cksum_list.h"
#include "vxtesting/flash.h"

namespace mtdtest {

// Whole files in one pass of the stream's buffer: backups and images run to a megabyte and more.
inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    if (in) {
        out << in.rdbuf();
    }
    return std::move(out).str();
}

inline std::vector<uint8_t> ReadBytes(const std::string &path)
{
    const std::string text = ReadFile(path);
    return {text.begin(), text.end()};
}

// Number of syslog lines so far that contain text.
inline long CountLines(const std::string &text)
{
    const auto lines = vxt::SandboxSyslogLines();
    return std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

// Syslog lines logged after a mark (the count of lines when the mark was taken).
inline std::vector<std::string> LinesSince(size_t mark)
{
    auto lines = vxt::SandboxSyslogLines();
    return {lines.begin() + static_cast<ptrdiff_t>(std::min(mark, lines.size())), lines.end()};
}

// No earlier run left unfinished: its marker and the record that names it go, and so does what
// the last finishing told the run of them (with nothing left to finish, it clears that).
inline void ForgetInterruptedUpdate(const std::filesystem::path &patchDir)
{
    std::filesystem::remove(patchDir / UPDT_MTD_BACKUP_DIR / UPDT_MTD_BACKUP_MARKER);
    std::filesystem::remove(std::filesystem::path(UPDT_MTD_RECORD_DIR) / UPDT_MTD_RECORD_NAME);
    EXPECT_EQ(UPDTFinishRollBack(), 0);
}

inline bool Contains(const std::vector<std::string> &lines, const std::string &text)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

class MtdPatchTest : public ::testing::Test {
public:
    explicit MtdPatchTest(vxt::FlashLayout layout = vxt::FlashLayout::Appliance()) : flash(std::move(layout)) {}

    void SetUp() override
    {
        // Binding over /dev is only safe in the sandbox's private mount namespace.
        ASSERT_TRUE(vxt::InSandbox()) << "must run inside appliance-run";
        ASSERT_NO_THROW(vxt::CksumStandinInstall());
        flash.BindOverDevices("/dev/mtd");
        // Every partition holds distinct content, so a misplaced restore shows.
        for (int d = 0; d < 5; ++d) {
            flash.SetPartitionContent(d, vxt::FlashEmulator::RandomBytes(flash.Layout().partitions[d].dataLength, 500 + d));
        }
        originalImage = flash.Image();
        originalDirectory = flash.Directory();

        char templ[] = "/tmp/patch.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        patchDir = templ;
        ASSERT_EQ(chdir(patchDir.c_str()), 0);
        std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", patchDir.c_str());
        std::snprintf(gszDevMtdPartition, sizeof gszDevMtdPartition, "%s", "/dev/mtd5");
        std::memset(grgMtdPatchInfo, 0, sizeof grgMtdPatchInfo);
        std::memcpy(grgMtdPatchInfo, grgMtdPatchInfoDefault, sizeof grgMtdPatchInfoDefault);
        gMtdPatchCount = UPDT_MTD_DEFAULT_ROWS;
        for (int i = 0; i < UPDT_MTD_DEVICE_PAIRS; ++i) {
            grgMtdDevice[i][0] = grgMtdDeviceDefault[i][0];
            grgMtdDevice[i][1] = grgMtdDeviceDefault[i][1];
        }
        gEraseBlockSize = 0;
        gProgressTotal = gProgressDone = gEraseProgressBase = 0;
        std::remove("/tmp/update.progress");
        // A record an earlier test left would send this one's runs to its backup.
        ForgetInterruptedUpdate(patchDir);
        mark = vxt::SandboxSyslogLines().size();
    }

    // Back to the flash and the table of rows SetUp left, with no fault planted, for the next
    // case of a test.
    void StartOver()
    {
        std::memcpy(grgMtdPatchInfo, grgMtdPatchInfoDefault, sizeof grgMtdPatchInfoDefault);
        flash.ClearFaults();
        flash.Program(flash.Layout().origin, originalImage);
        flash.Reboot();
        ForgetInterruptedUpdate(patchDir);
    }

    void TearDown() override
    {
        chdir("/");
        if (!HasFailure()) {
            std::filesystem::remove_all(patchDir);
        }
    }

    // The FIS directory as the run reads it before the update.
    std::vector<FIS_DIR_ENTRY> ReadFis()
    {
        int bytes = 0;
        const int count = VEXAMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &bytes);
        std::vector<FIS_DIR_ENTRY> fis(static_cast<size_t>(std::max(count, 0)));
        if (count > 0) {
            EXPECT_EQ(count, VEXAMTDGetPartitionInfo("/dev/mtd5", fis.data(), bytes, &bytes));
        }
        return fis;
    }

    // Writes an image file of the patch; returns its bytes.
    std::vector<uint8_t> AddImage(const std::string &name, size_t size, uint32_t seed)
    {
        auto bytes = vxt::FlashEmulator::RandomBytes(size, seed);
        std::ofstream(patchDir / name, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()),
                                                                static_cast<std::streamsize>(bytes.size()));
        return bytes;
    }

    const UPDT_PATCH_INFO &Row(const char *part)
    {
        for (int i = 0; i < gMtdPatchCount; ++i) {
            if (std::strcmp(grgMtdPatchInfo[i].part, part) == 0) {
                return grgMtdPatchInfo[i];
            }
        }
        ADD_FAILURE() << "no row " << part;
        return grgMtdPatchInfo[UPDT_MTD_PATCH_ROWS - 1];
    }

    std::optional<vxt::FlashDirEntry> Entry(const std::string &name)
    {
        for (const auto &e : flash.Directory()) {
            if (e.name == name) {
                return e;
            }
        }
        return std::nullopt;
    }

    std::string Progress() { return ReadFile("/tmp/update.progress"); }

    // The window's bytes: the image, then erased flash.
    void ExpectPartitionHolds(int device, const std::vector<uint8_t> &image)
    {
        const auto bytes = flash.PartitionBytes(device);
        ASSERT_GE(bytes.size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), bytes.begin())) << "mtd" << device << " does not hold its image";
        EXPECT_TRUE(std::all_of(bytes.begin() + static_cast<ptrdiff_t>(image.size()), bytes.end(),
                                [](uint8_t b) { return b == 0xFF; }))
            << "mtd" << device << " is not erased after its image";
    }

    vxt::FlashEmulator flash;
    std::vector<uint8_t> originalImage;
    std::vector<vxt::FlashDirEntry> originalDirectory;
    std::filesystem::path patchDir;
    size_t mark = 0;
};

}  // namespace mtdtest
