// Upgrade runs of the real updater that rewrite the emulated flash bound over /dev/mtd0..5.
#include <gtest/gtest.h>

#include <vxtesting/appliance.h>
#include <vxtesting/flash.h>
#include <vxtesting/recording_file.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>
#include "vxtesting/emulation.h"
#include "vxtesting/test_data.h"

namespace {

constexpr char kPatchDir[] = "/volume1/upd@te";
constexpr uint32_t kBase = 0xF8000000;

// Every progress line written, in order, with a line repeated at once counted once: whether the
// updater rewrites the file for an unchanged value is not the point.
std::vector<std::string> ProgressLines(const vxt::RecordingFile &file)
{
    std::vector<std::string> lines;
    for (const vxt::RecordedWrite &w : file.Writes()) {
        EXPECT_EQ(w.offset, 0u) << "progress written elsewhere than at the file's start";
        if (lines.empty() || lines.back() != w.bytes) {
            lines.push_back(w.bytes);
        }
    }
    return lines;
}

std::string Line(char letter, long long value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%c:%lld:      ", letter, value);
    return text;
}

// The progress of the flash write of one image into a partition of partitionSize bytes: erasing
// counts five per byte, writing and comparing one; the compare of attempts that fail stops at the
// chunk holding badOffset. Three attempts at most.
void AddWriteProgress(std::vector<std::string> &lines, uint64_t length, uint64_t partitionSize, int64_t badOffset)
{
    const uint64_t total = static_cast<uint64_t>(static_cast<double>(length) * 7.7);
    auto add = [&](uint64_t done) {
        const std::string line = Line('P', done >= total ? 100 : static_cast<long long>(60 + done * 40 / total));
        if (lines.back() != line) {
            lines.push_back(line);
        }
    };
    uint64_t eraseBase = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint64_t done = eraseBase;
        add(done);
        for (uint64_t at = 0; at < partitionSize; at += 0x80000) {
            done += 5 * 0x80000;
            add(done);
        }
        eraseBase += 5 * partitionSize;
        for (uint64_t at = 0; at < length; at += 16384) {
            done += std::min<uint64_t>(16384, length - at);
            add(done);
        }
        bool same = true;
        for (uint64_t at = 0; at < length && same; at += 8192) {
            const uint64_t n = std::min<uint64_t>(8192, length - at);
            same = badOffset < 0 || static_cast<uint64_t>(badOffset) < at || static_cast<uint64_t>(badOffset) >= at + n;
            if (same) {
                done += n;
                add(done);
            }
        }
        if (same) {
            return;
        }
    }
}

void ExpectSameLines(const std::vector<std::string> &got, const std::vector<std::string> &want)
{
    EXPECT_EQ(got.size(), want.size());
    for (size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
        const std::string g = i < got.size() ? got[i] : "<none>", w = i < want.size() ? want[i] : "<none>";
        if (g != w) {
            ADD_FAILURE() << "progress line " << i << " is [" << g << "], expected [" << w << "]";
            return;
        }
    }
}

// The forms of system-log lines that the README describes, each as the start of a line. Exactly
// one form fits a line.
const std::map<std::string, std::regex> &LogForms()
{
    static const std::map<std::string, std::regex> forms = {
        {"FILE:LINE TEXT", std::regex(R"(^\w+\.cpp:\d+ (?![A-Za-z]\w*\(\d+\): )\S)")},
        {"FILE:LINE FUNCTION(LINE): TEXT", std::regex(R"(^\w+\.cpp:\d+ [A-Za-z]\w*\(\d+\): \S)")},
        {"FILE:LINE(FUNCTION) TEXT", std::regex(R"(^\w+\.cpp:\d+\([A-Za-z]\w*\) \S)")},
        {"FUNCTION(LINE): TEXT", std::regex(R"(^[A-Za-z]\w*\(\d+\): \S)")},
        // A routine's name has a lower-case letter, which sets it apart from a tag like "PATCHINFO:".
        {"FUNCTION: TEXT", std::regex(R"(^[A-Z]+[a-z]\w*: \S)")},
        {"TEXT", std::regex(R"(^(?!\w+\.cpp)(?![A-Za-z]\w*\()(?![A-Z]+[a-z]\w*: )\S)")},
    };
    return forms;
}

// form -> the example lines of every row "| `FORM` | lines | "example", "example" |" of the README's
// section on system log lines (other sections have tables of the same shape).
std::multimap<std::string, std::string> ReadmeLogForms()
{
    std::ifstream in(std::string(UPDATER_SOURCE_DIR) + "/README.md");
    EXPECT_TRUE(in.is_open());
    std::multimap<std::string, std::string> rows;
    const std::regex row(R"(^\| `([^`]*)` \| [^|]* \| (.*) \|$)");
    const std::regex quoted(R"re("([^"]*)")re");
    std::string text;
    bool inSection = false;
    while (std::getline(in, text)) {
        if (text.starts_with("#")) {
            inSection = text == "### System log lines";
            continue;
        }
        std::smatch m;
        if (!inSection || !std::regex_match(text, m, row)) {
            continue;
        }
        const std::string examples = m[2];
        for (auto it = std::sregex_iterator(examples.begin(), examples.end(), quoted); it != std::sregex_iterator(); ++it) {
            rows.emplace(m[1], (*it)[1]);
        }
        rows.emplace(m[1], "");  // a row without examples still names its form
    }
    return rows;
}

// An example with every number standing for any number, as the start of a line: line numbers
// move as the code does.
std::regex ExamplePattern(const std::string &example)
{
    std::string pattern = "^";
    for (size_t i = 0; i < example.size();) {
        if (std::isdigit(static_cast<unsigned char>(example[i]))) {
            pattern += "\\d+";
            while (i < example.size() && std::isdigit(static_cast<unsigned char>(example[i]))) {
                ++i;
            }
            continue;
        }
        if (std::string_view("\\^$.|?*+()[]{}").find(example[i]) != std::string_view::npos) {
            pattern += '\\';
        }
        pattern += example[i++];
    }
    return std::regex(pattern);
}

// Every line takes exactly one of the README's forms, every form occurs, and every example of the
// README begins a line of the run.
void ExpectLinesInTheReadmeForms(const std::vector<std::string> &lines)
{
    const auto readme = ReadmeLogForms();
    const auto &forms = LogForms();
    for (const auto &[form, example] : readme) {
        EXPECT_TRUE(forms.contains(form)) << "the README describes a form this test does not know: " << form;
    }
    for (const auto &[form, re] : forms) {
        EXPECT_TRUE(readme.contains(form)) << "the README does not describe the form " << form;
    }
    std::map<std::string, int> seen;
    for (const std::string &line : lines) {
        std::vector<std::string> fits;
        for (const auto &[form, re] : forms) {
            if (std::regex_search(line, re)) {
                fits.push_back(form);
            }
        }
        EXPECT_EQ(fits.size(), 1u) << "line [" << line << "] takes " << fits.size() << " of the forms"
                                   << (fits.empty() ? "" : ", the first " + fits.front());
        for (const std::string &form : fits) {
            ++seen[form];
        }
    }
    for (const auto &[form, re] : forms) {
        EXPECT_GT(seen[form], 0) << "no line of the run takes the form " << form;
    }
    for (const auto &[form, example] : readme) {
        if (example.empty()) {
            continue;
        }
        const auto it = forms.find(form);
        if (it != forms.end()) {
            EXPECT_TRUE(std::regex_search(example, it->second)) << "the example [" << example << "] is not of the form " << form;
        }
        const std::regex start = ExamplePattern(example);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return std::regex_search(l, start); }))
            << "no line of the run begins as the README's example [" << example << "]";
    }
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
        vxt::InstallRelease(app);
        vxt::SetPatchVersion(app, kPatchDir);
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

    // The progress lines up to the flash write: set-up, directory read, backup of six partitions.
    static std::vector<std::string> ProgressBeforeWrite()
    {
        return {Line('A', 10), Line('P', 0),  Line('P', 10), Line('P', 20), Line('P', 30),
                Line('P', 35), Line('P', 40), Line('P', 45), Line('P', 50), Line('P', 55), Line('P', 60)};
    }

    // An appliance on this flash with /volume1 and /volume2, a patch directory at kPatchDir and at
    // patchDir.
    void EquipWithTwoVolumes(vxt::Appliance &a, const std::string &patchDir)
    {
        a.AddVolume("/volume1");
        a.AddVolume("/volume2");
        vxt::InstallRelease(a);
        for (const std::string &dir : {std::string(kPatchDir), patchDir}) {
            a.MakeDir(dir);
            vxt::SetPatchVersion(a, dir);
        }
        for (int d = 0; d < flash.DeviceCount(); ++d) {
            a.Bind(flash.Device(d), "/dev/mtd" + std::to_string(d));
        }
    }

    // A small update from kPatchDir whose zImage grows (rd.gz moves) and whose rd.bin is new: the
    // write of zImage fails on the stuck bit and the rollback's restore of rd.gz is refused, so
    // the run ends with 20, rd.gz torn, the backup marked and recorded. Its images are removed
    // afterwards. The bit must be stuck already.
    void TearRdGzInARefusedRollBack(vxt::Appliance &a)
    {
        const bool level = (original[0x40000 + 0x2345] & 0x10) != 0;
        auto grown = vxt::FlashEmulator::RandomBytes(0x200000 + 0x100, 81);
        grown[0x2345] = static_cast<uint8_t>(level ? grown[0x2345] & ~0x10 : grown[0x2345] | 0x10);
        const auto ramdisk = vxt::FlashEmulator::RandomBytes(0x100000, 82);
        a.WriteFile(std::string(kPatchDir) + "/zImage", std::string(grown.begin(), grown.end()));
        a.WriteFile(std::string(kPatchDir) + "/rd.bin", std::string(ramdisk.begin(), ramdisk.end()));
        // rd.gz is never placed by the write, which fails at zImage: its three placements are the
        // rollback's.
        for (int nth : {1, 2, 3}) {
            flash.AddFault(vxt::FlashFault::Fail(vxt::FlashOp::Place, nth, EIO, 2));
        }
        ASSERT_EQ(a.RunUpdater({"-r", "/volume1"}).status, 20);
        flash.ClearFaults();
        ASSERT_TRUE(a.Exists(std::string(kPatchDir) + "/b@ckup/interrupted"));
        ASSERT_FALSE(std::equal(original.begin() + 0x240000, original.begin() + 0x3D0000, flash.Image().begin() + 0x240000))
            << "rd.gz is not torn";
        a.Remove(std::string(kPatchDir) + "/zImage");
        a.Remove(std::string(kPatchDir) + "/rd.bin");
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
    EXPECT_TRUE(vxt::AnyLineHas(lines, "UPDTDoPatch: Finish updating [zImage]"));
    EXPECT_TRUE(vxt::AnyLineHas(lines, "==== Finish flash update ===="));
    EXPECT_FALSE(vxt::AnyLineHas(lines, "szCmd=[")) << "a group update takes no backup";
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
    EXPECT_TRUE(vxt::AnyLineHas(lines, "Try to Update [/dev/mtd1] 3 counts failed ..."));
    EXPECT_TRUE(vxt::AnyLineHas(lines, "fail to patch new binaries!!"));
    EXPECT_FALSE(vxt::AnyLineHas(lines, "(UPDTRollBack)"));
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
    EXPECT_TRUE(vxt::AnyLineHas(lines, "szCmd=[/bin/rm -rf /volume1/upd@te/b@ckup; /bin/mkdir -p /volume1/upd@te/b@ckup]"));
    EXPECT_TRUE(vxt::AnyLineHas(lines, "(UPDTRollBack) VEXAMTDErasePartition(/dev/mtd1)..."));
    EXPECT_FALSE(vxt::AnyLineHas(lines, "UPDTRollBack() fail"));
    EXPECT_TRUE(flash.Image() == original) << "the flash is not as it was before the run";
    EXPECT_FALSE(app.Exists(std::string(kPatchDir) + "/b@ckup"));
}

// The README tells integrators what the system log's lines look like: a completed run that
// rewrites the flash and one whose write is rolled back each produce every form it describes.
TEST_F(MtdFlashUpdate, SystemLogOfACompletedRunTakesTheReadmeForms)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    vxt::RunResult r = app.RunUpdater({"-r", "/volume1"});
    ASSERT_EQ(r.status, 0) << r.err;
    ExpectLinesInTheReadmeForms(r.syslog);
}

TEST_F(MtdFlashUpdate, SystemLogOfARolledBackRunTakesTheReadmeForms)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    StickABit();
    vxt::RunResult r = app.RunUpdater({"-r", "/volume1"});
    ASSERT_EQ(r.status, 20) << r.err;
    ExpectLinesInTheReadmeForms(r.syslog);
}

// A rollback that cannot put zImage back leaves the flash torn: the backup is the only good copy
// of it and stays, marked, for the next run, which first finishes that rollback from it, then
// backs up the flash afresh and goes on as an update of its own.
TEST_F(MtdFlashUpdate, IncompleteRollbackIsFinishedByTheNextRun)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    StickABit();
    // The write places zImage once; the rollback's three placements of it are refused.
    for (int nth : {2, 3, 4}) {
        flash.AddFault(vxt::FlashFault::Fail(vxt::FlashOp::Place, nth, EIO, 1));
    }
    vxt::RunResult first = app.RunUpdater({"-r", "/volume1"});
    EXPECT_EQ(first.status, 20);
    EXPECT_TRUE(vxt::AnyLineHas(app.SyslogLines(), "UPDTRollBack() fail"));
    EXPECT_FALSE(flash.Image() == original);
    EXPECT_TRUE(app.Exists(std::string(kPatchDir) + "/b@ckup/interrupted"));
    // The record names the backup and holds what the run found there, partition by partition.
    EXPECT_TRUE(app.ReadFile("/var/lib/updater/interrupted-flash").starts_with("updater record 2\ndir /volume1/upd@te/b@ckup\nitem "));
    EXPECT_TRUE(vxt::AnyLineHas(app.SyslogLines(), "flash not restored, /volume1/upd@te/b@ckup kept for the next run"));

    flash.ClearFaults();
    const size_t mark = app.SyslogLines().size();
    vxt::RunResult second = app.RunUpdater({"-r", "/volume1"});
    EXPECT_EQ(second.status, 20);
    auto lines = app.SyslogLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(mark));
    const auto at = [&](const std::string &text) {
        return std::find_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; }) -
               lines.begin();
    };
    const auto begun = at("UPDTFinishRollBack(");
    EXPECT_EQ(begun, at("): an earlier update was interrupted while the flash was not a complete set: finishing its "
                        "rollback from [/volume1/upd@te/b@ckup]"));
    const auto finished = at("): the interrupted rollback from [/volume1/upd@te/b@ckup] is finished");
    EXPECT_LT(begun, finished);
    EXPECT_LT(finished, at("szCmd=[")) << "the torn flash was backed up, or not backed up afresh";
    EXPECT_LT(at("szCmd=["), static_cast<long>(lines.size()));
    EXPECT_TRUE(flash.Image() == original) << "the flash is not as it was before the first run";
    EXPECT_FALSE(app.Exists(std::string(kPatchDir) + "/b@ckup"));
    EXPECT_FALSE(app.Exists("/var/lib/updater/interrupted-flash"));
}

// The run after one whose write and rollback were refused (zImage grown, rd.gz moved, zImage's
// write refused, the rollback's restore of rd.gz refused: rd.gz torn) is of a later release that
// only brings a zImage that fits in place, from the same patch directory or from another volume's,
// as a small or a group update. It finishes the earlier rollback first, then writes its zImage
// over the old set: every other partition as before the first run.
TEST_F(MtdFlashUpdate, LaterReleaseAfterARefusedRestoreFinishesItFirst)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const uint32_t stuckAt = 0x40000 + 0x2345;
    const bool level = (original[stuckAt] & 0x10) != 0;
    auto later = vxt::FlashEmulator::RandomBytes(0x180000 + 5, 83);
    later[0x2345] = static_cast<uint8_t>(level ? later[0x2345] | 0x10 : later[0x2345] & ~0x10);
    flash.StickBit(kBase + stuckAt, 4, level);
    // Before the first run, with the later zImage in place and its entry's new data length.
    auto expected = original;
    std::copy(later.begin(), later.end(), expected.begin() + 0x40000);
    std::fill(expected.begin() + 0x40000 + static_cast<ptrdiff_t>(later.size()), expected.begin() + 0x240000, 0xFF);
    for (int i = 0; i < 4; ++i) {
        expected[0x3F0000 + 256 + 32 + static_cast<size_t>(i)] = static_cast<uint8_t>(later.size() >> (8 * i));
    }
    const auto start = flash.Save();
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::string patchDir;
    } const rows[] = {
        {"small update from the same patch directory", {"-r", "/volume1"}, kPatchDir},
        {"group update from the same patch directory", {"-g"}, kPatchDir},
        {"small update from another volume's patch directory", {"-r", "/volume2"}, "/volume2/upd@te"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        flash.Restore(start);
        vxt::Appliance a;
        EquipWithTwoVolumes(a, r.patchDir);
        ASSERT_NO_FATAL_FAILURE(TearRdGzInARefusedRollBack(a));
        a.WriteFile(r.patchDir + "/zImage", std::string(later.begin(), later.end()));
        const size_t mark = a.SyslogLines().size();
        const vxt::RunResult second = a.RunUpdater(r.args, r.patchDir + "/updater");

        EXPECT_EQ(second.status, 0) << second.err;
        EXPECT_TRUE(a.ReadFile("/tmp/update.progress").starts_with("R:0:")) << a.ReadFile("/tmp/update.progress");
        auto lines = a.SyslogLines();
        lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(mark));
        EXPECT_TRUE(vxt::AnyLineHas(lines, "): the interrupted rollback from [/volume1/upd@te/b@ckup] is finished"));
        EXPECT_TRUE(flash.Image() == expected) << "the flash is not the later zImage over the set before the first run";
        EXPECT_FALSE(a.Exists(std::string(kPatchDir) + "/b@ckup/interrupted"));
        EXPECT_FALSE(a.Exists("/var/lib/updater/interrupted-flash"));
    }
}

// The run after one whose rollback left rd.gz torn, when that run's backup is not where its record
// says (its volume removed, or not mounted yet), or holds copies another run took. Without the
// backup the flash is judged by the record: a later release that rewrites only zImage ends with 20
// and writes nothing, keeping the record; one that rewrites rd.gz too completes with its whole set
// and the record goes; once the backup is back, the rollback is finished from it and the later
// release installs. Copies that are not the ones recorded are never written: 20, the flash as the
// first run left it.
TEST_F(MtdFlashUpdate, LaterReleaseWhenTheBackupOfARefusedRestoreIsGoneOrNotItsOwn)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    namespace fs = std::filesystem;
    const uint32_t stuckAt = 0x40000 + 0x2345;
    const bool level = (original[stuckAt] & 0x10) != 0;
    flash.StickBit(kBase + stuckAt, 4, level);
    auto laterZImage = vxt::FlashEmulator::RandomBytes(0x180000 + 5, 84);
    laterZImage[0x2345] = static_cast<uint8_t>(level ? laterZImage[0x2345] | 0x10 : laterZImage[0x2345] & ~0x10);
    const auto laterRamdisk = vxt::FlashEmulator::RandomBytes(0x120000 + 7, 85);
    // The later release over the set before the first run: its images in place, erased after them,
    // their entries with the new data lengths.
    const auto over = [&](bool ramdisk) {
        auto image = original;
        const auto put = [&](const std::vector<uint8_t> &bytes, size_t at, size_t size, int record) {
            std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<ptrdiff_t>(at));
            std::fill(image.begin() + static_cast<ptrdiff_t>(at + bytes.size()), image.begin() + static_cast<ptrdiff_t>(at + size), 0xFF);
            for (int i = 0; i < 4; ++i) {
                image[0x3F0000 + 256 * record + 32 + static_cast<size_t>(i)] = static_cast<uint8_t>(bytes.size() >> (8 * i));
            }
        };
        put(laterZImage, 0x40000, 0x200000, 1);
        if (ramdisk) {
            put(laterRamdisk, 0x240000, 0x190000, 2);
        }
        return image;
    };
    const std::string backup = std::string(kPatchDir) + "/b@ckup";
    const std::string recordPath = "/var/lib/updater/interrupted-flash";
    enum class Backup { Gone, GoneThenBack, OtherRunsCopies };
    struct Row {
        const char *name;
        Backup backup;
        bool ramdisk;   // the later release rewrites rd.gz too
        int status;
        std::string line;
    } const rows[] = {
        {"backup gone, a release of zImage alone", Backup::Gone, false, 20,
         "): the backup [" + backup + "] of an interrupted update is gone (its volume removed or not mounted?) and "
         "[rd.gz] differ from the set it held: nothing is written and its record is kept"},
        {"backup gone, a release of zImage and rd.gz", Backup::Gone, true, 0,
         "): the backup [" + backup + "] of an interrupted update is gone and [rd.gz] differ from the set it held: "
         "this run rewrites each of them"},
        {"backup gone, a release of zImage alone, then the backup back", Backup::GoneThenBack, false, 20,
         "): the backup [" + backup + "] of an interrupted update is gone (its volume removed or not mounted?)"},
        {"copies of another run's in the backup, a release of zImage alone", Backup::OtherRunsCopies, false, 20,
         "): backup [mtd_rd.gz] is not the copy its run recorded"},
    };
    const auto start = flash.Save();
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        flash.Restore(start);
        vxt::Appliance a;
        EquipWithTwoVolumes(a, "/volume2/upd@te");
        ASSERT_NO_FATAL_FAILURE(TearRdGzInARefusedRollBack(a));
        const auto torn = flash.Image();
        const std::string record = a.ReadFile(recordPath);
        const fs::path kept = a.Dir() / "backup-elsewhere";
        if (r.backup == Backup::OtherRunsCopies) {
            for (const char *name : {"mtd_zImage", "mtd_rd.gz"}) {
                const fs::path copy = a.UpperPath(backup + "/" + name);
                const auto other = vxt::FlashEmulator::RandomBytes(fs::file_size(copy), 86);
                std::ofstream(copy, std::ios::binary | std::ios::trunc)
                    .write(reinterpret_cast<const char *>(other.data()), static_cast<std::streamsize>(other.size()));
            }
        } else {
            fs::rename(a.UpperPath(backup), kept);
        }
        a.WriteFile("/volume2/upd@te/zImage", std::string(laterZImage.begin(), laterZImage.end()));
        if (r.ramdisk) {
            a.WriteFile("/volume2/upd@te/rd.bin", std::string(laterRamdisk.begin(), laterRamdisk.end()));
        }
        size_t mark = a.SyslogLines().size();
        const vxt::RunResult second = a.RunUpdater({"-r", "/volume2"}, "/volume2/upd@te/updater");

        EXPECT_EQ(second.status, r.status) << second.err;
        auto lines = a.SyslogLines();
        lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(mark));
        EXPECT_TRUE(vxt::AnyLineHas(lines, r.line)) << r.line;
        if (r.status == 0) {
            EXPECT_TRUE(a.ReadFile("/tmp/update.progress").starts_with("R:0:")) << a.ReadFile("/tmp/update.progress");
            EXPECT_TRUE(flash.Image() == over(true)) << "the flash is not the later release's whole set";
            EXPECT_FALSE(a.Exists(recordPath));
            EXPECT_FALSE(a.Exists("/volume2/upd@te/b@ckup"));
            continue;
        }
        EXPECT_TRUE(a.ReadFile("/tmp/update.progress").starts_with("P:-20:")) << a.ReadFile("/tmp/update.progress");
        EXPECT_FALSE(vxt::AnyLineHas(lines, "szCmd=[")) << "the run went on";
        EXPECT_TRUE(flash.Image() == torn) << "the flash is not as the first run left it";
        EXPECT_EQ(a.ReadFile(recordPath), record);
        if (r.backup != Backup::GoneThenBack) {
            continue;
        }
        // The backup's volume is back: its rollback is finished first, then the release installs.
        fs::rename(kept, a.UpperPath(backup));
        mark = a.SyslogLines().size();
        const vxt::RunResult third = a.RunUpdater({"-r", "/volume2"}, "/volume2/upd@te/updater");
        EXPECT_EQ(third.status, 0) << third.err;
        lines = a.SyslogLines();
        lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(mark));
        EXPECT_TRUE(vxt::AnyLineHas(lines, "): the interrupted rollback from [" + backup + "] is finished"));
        EXPECT_TRUE(flash.Image() == over(false)) << "the flash is not the later zImage over the set before the first run";
        EXPECT_FALSE(a.Exists(recordPath));
    }
}

// A patch that writes no flash ("noflashupdate"), run after one whose rollback left rd.gz torn,
// from the same patch directory or another volume's: it finishes that rollback first, so the flash
// holds the set before the first run again, byte for byte, and then completes. When the finishing
// restore is refused, the run ends with 20 and keeps the torn flash, the backup, its marker and the
// record for a later run: never a success over a torn flash.
TEST_F(MtdFlashUpdate, RunWithoutFlashUpdateFinishesAnInterruptedRollBackFirst)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    flash.StickBit(kBase + 0x40000 + 0x2345, 4, (original[0x40000 + 0x2345] & 0x10) != 0);
    const auto start = flash.Save();
    const std::string backup = std::string(kPatchDir) + "/b@ckup";
    struct Row {
        const char *name;
        std::vector<std::string> args;
        std::string patchDir;
        bool refused;   // the finishing restore of rd.gz is refused
    } const rows[] = {
        {"small update from the same patch directory", {"-r", "/volume1"}, kPatchDir, false},
        {"group update from another volume's patch directory", {"-g"}, "/volume2/upd@te", false},
        {"small update from the same patch directory, restore refused", {"-r", "/volume1"}, kPatchDir, true},
        {"group update from another volume's patch directory, restore refused", {"-g"}, "/volume2/upd@te", true},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        flash.Restore(start);
        vxt::Appliance a;
        EquipWithTwoVolumes(a, r.patchDir);
        ASSERT_NO_FATAL_FAILURE(TearRdGzInARefusedRollBack(a));
        const auto torn = flash.Image();
        const std::string record = a.ReadFile("/var/lib/updater/interrupted-flash");
        ASSERT_TRUE(record.starts_with("updater record 2\ndir " + backup + "\n"));
        a.WriteFile(r.patchDir + "/noflashupdate", "");
        if (r.refused) {
            for (int nth : {1, 2, 3}) {
                flash.AddFault(vxt::FlashFault::Fail(vxt::FlashOp::Place, nth, EIO, 2));
            }
        }
        const size_t mark = a.SyslogLines().size();
        const vxt::RunResult second = a.RunUpdater(r.args, r.patchDir + "/updater");
        flash.ClearFaults();

        auto lines = a.SyslogLines();
        lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(mark));
        const auto at = [&](const std::string &text) {
            return std::find_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; }) -
                   lines.begin();
        };
        const long none = static_cast<long>(lines.size());
        if (r.refused) {
            EXPECT_EQ(second.status, 20) << second.err;
            EXPECT_TRUE(a.ReadFile("/tmp/update.progress").starts_with("P:-20:")) << a.ReadFile("/tmp/update.progress");
            EXPECT_LT(at("fail to finish the rollback of an interrupted update"), none);
            EXPECT_EQ(at("==== Skip flash update ===="), none);
            EXPECT_EQ(at("Congratulations!!"), none);
            EXPECT_TRUE(flash.Image() == torn) << "the flash is not as the first run left it";
            EXPECT_TRUE(a.Exists(backup + "/interrupted"));
            EXPECT_TRUE(a.Exists(backup + "/mtd_rd.gz"));
            EXPECT_EQ(a.ReadFile("/var/lib/updater/interrupted-flash"), record);
        } else {
            EXPECT_EQ(second.status, 0) << second.err;
            EXPECT_TRUE(a.ReadFile("/tmp/update.progress").starts_with("R:0:")) << a.ReadFile("/tmp/update.progress");
            const auto finished = at("): the interrupted rollback from [" + backup + "] is finished");
            EXPECT_LT(finished, at("==== Skip flash update ===="));
            EXPECT_LT(at("==== Skip flash update ===="), none);
            EXPECT_EQ(at("szCmd=["), none) << "a run without flash update took a backup";
            EXPECT_TRUE(flash.Image() == original) << "the flash is not as it was before the first run";
            EXPECT_FALSE(a.Exists(backup + "/interrupted"));
            EXPECT_FALSE(a.Exists("/var/lib/updater/interrupted-flash"));
        }
    }
}

// The marker an incomplete rollback leaves says nothing once the flash has been set up again by
// other means (here programmed whole with another release), and a later release is unpacked into
// the first patch directory. The run from there finds the marker stale, leaves the good directory
// alone, backs up the flash as it stands, and its failed write rolls back to that.
TEST_F(MtdFlashUpdate, MarkerLeftBeforeTheFlashWasRecoveredElsewhereIsStale)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    StickABit();
    for (int nth : {2, 3, 4}) {
        flash.AddFault(vxt::FlashFault::Fail(vxt::FlashOp::Place, nth, EIO, 1));
    }
    ASSERT_EQ(app.RunUpdater({"-r", "/volume1"}).status, 20);
    ASSERT_TRUE(app.Exists(std::string(kPatchDir) + "/b@ckup/interrupted"));
    flash.ClearFaults();

    // Another release, programmed whole; its image agrees with the stuck bit.
    const uint32_t stuckAt = 0x40000 + 0x2345;
    const bool level = (original[stuckAt] & 0x10) != 0;
    auto recovered = vxt::FlashEmulator::RandomBytes(0x120000 + 3, 78);
    recovered[0x2345] = static_cast<uint8_t>(level ? recovered[0x2345] | 0x10 : recovered[0x2345] & ~0x10);
    auto programmed = original;
    std::copy(recovered.begin(), recovered.end(), programmed.begin() + 0x40000);
    std::fill(programmed.begin() + 0x40000 + static_cast<ptrdiff_t>(recovered.size()), programmed.begin() + 0x240000, 0xFF);
    for (int i = 0; i < 4; ++i) {
        programmed[0x3F0000 + 256 + 32 + static_cast<size_t>(i)] = static_cast<uint8_t>(recovered.size() >> (8 * i));
    }
    flash.Program(kBase, programmed);
    flash.Reboot();
    ASSERT_EQ(flash.Directory()[1].dataLength, recovered.size());
    const auto good = flash.Image();

    // A later release in the first patch directory, whose image cannot be written.
    auto later = vxt::FlashEmulator::RandomBytes(0x160000 + 9, 79);
    later[0x2345] = static_cast<uint8_t>(level ? later[0x2345] & ~0x10 : later[0x2345] | 0x10);
    app.WriteFile(std::string(kPatchDir) + "/zImage", std::string(later.begin(), later.end()));
    const size_t mark = app.SyslogLines().size();
    vxt::RunResult second = app.RunUpdater({"-r", "/volume1"});

    EXPECT_EQ(second.status, 20) << second.err;
    auto lines = app.SyslogLines();
    lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(mark));
    EXPECT_TRUE(vxt::AnyLineHas(lines, "UPDTFinishRollBack("));
    EXPECT_TRUE(vxt::AnyLineHas(lines, "): marker [/volume1/upd@te/b@ckup/interrupted] of an interrupted update "
                                       "(build 25600) is stale: FIS record 1 [zImage] is neither as backed up nor as "
                                       "the interrupted update planned; removed, the flash is backed up afresh"));
    EXPECT_FALSE(vxt::AnyLineHas(lines, "finishing its rollback"));
    EXPECT_TRUE(vxt::AnyLineHas(lines, "szCmd=[/bin/rm -rf /volume1/upd@te/b@ckup; /bin/mkdir -p /volume1/upd@te/b@ckup]"));
    EXPECT_TRUE(vxt::AnyLineHas(lines, "Try to Update [/dev/mtd1] 3 counts failed ..."));
    EXPECT_TRUE(flash.Image() == good) << "the flash is not as the recovery left it";
    EXPECT_EQ(flash.Directory()[1].dataLength, recovered.size());
    EXPECT_FALSE(app.Exists(std::string(kPatchDir) + "/b@ckup"));
}

// A power cut between the erase and the program of zImage's directory entry leaves the flash
// without a directory. The next run finishes the first run's rollback from its backup, the
// directory last, and goes on: it writes the new image, or, when the write fails again, rolls back
// to the flash as it was before the first run.
class MtdFlashUpdateAfterALostDirectory : public MtdFlashUpdate {
public:
    // The first run, cut off inside its one entry rewrite; the lines logged after it.
    size_t CutInsideTheEntryRewrite()
    {
        flash.AddFault(vxt::FlashFault::PowerCutAfter(vxt::FlashOp::FisErase, 1));
        app.RunUpdater({"-r", "/volume1"});
        EXPECT_TRUE(flash.PoweredOff());
        flash.Reboot();
        flash.ClearFaults();
        EXPECT_TRUE(flash.Directory().empty()) << "the cut left a directory";
        EXPECT_TRUE(app.Exists(std::string(kPatchDir) + "/b@ckup/interrupted"));
        return app.SyslogLines().size();
    }

    std::vector<std::string> LinesSince(size_t mark)
    {
        auto lines = app.SyslogLines();
        lines.erase(lines.begin(), lines.begin() + static_cast<ptrdiff_t>(std::min(mark, lines.size())));
        return lines;
    }

    // The one line that says the directory was written back, naming the backup and the device.
    static bool WrittenBack(const std::vector<std::string> &lines)
    {
        return std::any_of(lines.begin(), lines.end(), [](const std::string &l) {
            return l.find("UPDTFinishRollBack(") != std::string::npos &&
                   l.find("): FIS directory in [/dev/mtd5] written whole from [/volume1/upd@te/b@ckup/mtd_FIS "
                          "Directory] and read back, [1/3]: done") != std::string::npos;
        });
    }
};

TEST_F(MtdFlashUpdateAfterALostDirectory, SecondRunWritesTheNewImage)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const size_t mark = CutInsideTheEntryRewrite();
    vxt::RunResult second = app.RunUpdater({"-r", "/volume1"});

    EXPECT_EQ(second.status, 0) << second.err;
    const auto lines = LinesSince(mark);
    EXPECT_TRUE(WrittenBack(lines));
    EXPECT_TRUE(vxt::AnyLineHas(lines, "UPDTDoPatch: Finish updating [zImage]"));
    const auto bytes = flash.PartitionBytes(1);
    EXPECT_TRUE(std::equal(zImage.begin(), zImage.end(), bytes.begin()));
    EXPECT_EQ(flash.Directory().size(), 6u);
    EXPECT_EQ(flash.Directory()[1].dataLength, zImage.size());
    EXPECT_FALSE(app.Exists(std::string(kPatchDir) + "/b@ckup"));
}

TEST_F(MtdFlashUpdateAfterALostDirectory, SecondRunThatFailsAgainRestoresTheFlash)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    const size_t mark = CutInsideTheEntryRewrite();
    StickABit();
    vxt::RunResult second = app.RunUpdater({"-r", "/volume1"});

    EXPECT_EQ(second.status, 20) << second.err;
    const auto lines = LinesSince(mark);
    EXPECT_TRUE(WrittenBack(lines));
    EXPECT_FALSE(vxt::AnyLineHas(lines, "UPDTRollBack() fail"));
    EXPECT_TRUE(flash.Image() == original) << "the flash is not as it was before the first run";
    EXPECT_FALSE(app.Exists(std::string(kPatchDir) + "/b@ckup"));
}

TEST_F(MtdFlashUpdate, ProgressOfACompletedSmallUpdate)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    vxt::RecordingFile progress;
    app.Bind(progress.Path(), "/tmp/update.progress");
    vxt::RunResult r = app.RunUpdater({"-r", "/volume1"});

    ASSERT_EQ(r.status, 0) << r.err;
    auto want = ProgressBeforeWrite();
    AddWriteProgress(want, zImage.size(), 0x200000, -1);
    for (const auto &line : {Line('P', 100), Line('C', 0), Line('C', 100), Line('R', 0)}) {
        if (want.back() != line) {
            want.push_back(line);
        }
    }
    ExpectSameLines(ProgressLines(progress), want);
}

TEST_F(MtdFlashUpdate, ProgressOfASmallUpdateWhoseWriteFails)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    StickABit();
    vxt::RecordingFile progress;
    app.Bind(progress.Path(), "/tmp/update.progress");
    vxt::RunResult r = app.RunUpdater({"-r", "/volume1"});

    ASSERT_EQ(r.status, 20) << r.err;
    auto want = ProgressBeforeWrite();
    AddWriteProgress(want, zImage.size(), 0x200000, 0x2345);
    want.push_back(Line('P', -20));
    ExpectSameLines(ProgressLines(progress), want);
    // The whole line of the shorter value overwrote the start of the longer one before it.
    EXPECT_EQ(progress.Content().substr(0, 12), Line('P', -20));
}

// The kernel's buffer is given back at the end of every run, also one that failed before the flash
// was touched: a refused release turns the result into 23, after the failure's own line.
TEST_F(MtdFlashUpdate, ReleaseCallFollowsAnEarlyFailure)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        bool unreadableDirectory;
        std::string failure;
        std::string progress;
    } const cases[] = {
        {"model check fails before the buffer is asked for", {"-r", "/volume1"}, false,
         "fail to analyze smallupdate Unique", "A:-23:"},
        {"FIS directory unreadable after the buffer was granted", {"-g"}, true, "fail to get partition info", "P:-23:"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        vxt::Appliance a;
        a.AddVolume("/volume1");
        a.MakeDir(kPatchDir);
        vxt::InstallRelease(a);
        vxt::SetPatchVersion(a, kPatchDir, c.unreadableDirectory ? "vexa_alpine_vx1618+" : "vexa_alpine_vx1817+");
        if (!c.unreadableDirectory) {
            for (int d = 0; d < flash.DeviceCount(); ++d) {
                a.Bind(flash.Device(d), "/dev/mtd" + std::to_string(d));
            }
        }
        a.SetSyscall405("1=ok,0=errno:16");
        vxt::RunResult r = a.RunUpdater(c.args);

        EXPECT_EQ(r.status, 23) << r.err;
        const auto lines = a.SyslogLines();
        const auto at = [&](const std::string &text) {
            return std::find_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(text) != std::string::npos; }) -
                   lines.begin();
        };
        const auto failed = at(c.failure), released = at("fail to malloc mtd driver buffer, error = 16"),
                   ended = at("Failed to accomplish the update! (errno = 23)");
        EXPECT_LT(failed, released);
        EXPECT_LT(released, ended);
        EXPECT_LT(ended, static_cast<long>(lines.size()));
        EXPECT_TRUE(a.ReadFile("/tmp/update.progress").starts_with(c.progress)) << a.ReadFile("/tmp/update.progress");
        EXPECT_TRUE(flash.Image() == original);
    }
}

}  // namespace

// A FIFO where the run takes an image for the flash: refused before any partition is erased, the
// write step fails with 20 at once and the flash keeps every byte.
TEST_F(MtdFlashUpdate, FifoInPlaceOfAnImageLeavesTheFlashAsItWas)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    for (const char *file : {"RedBoot.msys", "zImage", "rd.bin", "vendor", "RedBoot Config", "FIS Directory"}) {
        SCOPED_TRACE(file);
        const std::string path = std::string(kPatchDir) + "/" + file;
        std::filesystem::remove(app.UpperPath(path));
        ASSERT_EQ(mkfifo(app.UpperPath(path).c_str(), 0644), 0);

        const vxt::RunResult r = app.Run({"/usr/bin/timeout", "-s", "KILL", "120", "/bin/bash", "-c",
                                          "exec -a \"$0\" \"$@\"", std::string(kPatchDir) + "/updater",
                                          VXT_UPDATER_BINARY, "-g"});

        EXPECT_EQ(r.status, 20) << r.err;
        EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "image [" + path + "] of ")) << "the refusal names the image";
        EXPECT_TRUE(flash.Image() == original) << "the flash keeps every byte";
        std::filesystem::remove(app.UpperPath(path));
        app.WriteFile(std::string(kPatchDir) + "/zImage", std::string(zImage.begin(), zImage.end()));
    }
}
