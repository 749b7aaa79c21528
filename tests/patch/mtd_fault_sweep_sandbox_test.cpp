// Every flash operation of a small update, each tried on a run of its own: (a) the operation
// fails once, (b) the power goes right after it. The first must never cost the appliance what it
// held; the second must leave a readable directory and whole images everywhere except where the
// in-place rewrite cannot help it. Where the write fails for good, a fault at an operation of the
// rollback is a second one: it must leave every partition the write never touched as it was, and
// after a power cut there, a reboot and a second run (failing again, or succeeding) must end with
// the flash as before the first run, or with the new images. So must a second run after a power
// cut inside a directory entry's rewrite, which leaves the flash without a directory.
//
// A sweep takes a while: each CTest entry runs one scenario and one slice of its operations
// (sweep_slice.h). The backup before the write starts a program per partition; a run whose fault
// lies beyond it starts from what the backup left in the clean run instead (checked once per
// scenario against a real backup), with the flash as before, since the backup only reads it.
#include "mtd_patch_fixture.h"
#include "result_codes.h"
#include "sweep_slice.h"
#include "updt/status.h"
#include "vxtesting/emulation.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <span>

namespace {

using vxt::FlashEvent;
using vxt::FlashFault;
using vxt::FlashOp;

constexpr uint32_t kBase = 0xF8000000;
constexpr uint32_t kBlock = 0x10000;
constexpr int kParts = 6;
constexpr int kDirectory = 5;
constexpr size_t kRecord = sizeof(FIS_DIR_ENTRY);
const char *const kNames[kParts] = {"RedBoot", "zImage", "rd.gz", "vendor", "RedBoot Config", "FIS Directory"};

// Under the sanitizers a run is several times slower: there every tenth operation is tried (and
// every one that falls inside a rewrite of the directory).
#if defined(__SANITIZE_ADDRESS__)
constexpr int kStride = 10;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int kStride = 10;
#else
constexpr int kStride = 1;
#endif
#else
constexpr int kStride = 1;
#endif

// The appliance's six partitions, small enough that a run takes a few hundred operations; zImage
// still spans one whole erase request and a block more.
vxt::FlashLayout SweepLayout()
{
    vxt::FlashLayout l;
    l.origin = kBase;
    l.eraseSize = kBlock;
    l.partitions = {
        {"RedBoot", 0x000000, 0x20000, 0x18000},
        {"zImage", 0x020000, 0x90000, 0x80000},
        {"rd.gz", 0x0B0000, 0x60000, 0x50000},
        {"vendor", 0x110000, 0x10000, 0x10000},
        {"RedBoot Config", 0x120000, 0x10000, 0x1000},
        {"FIS Directory", 0x130000, 0x10000, 0x10000},
    };
    return l;
}

// Result codes of the flash sub-step, as the upgrade run gives them.
constexpr int kDirectoryUnreadable = UPDT_RESULT_FIS_UNREADABLE;
constexpr int kTableFailed = UPDT_RESULT_PATCH_SETUP;
constexpr int kBackupFailed = UPDT_RESULT_BACKUP;
constexpr int kWriteFailed = UPDT_RESULT_FLASH_WRITE;

enum Phase { kReadDirectory, kInit, kBackup, kWrite, kRollBack, kPhases };

struct NewImage {
    int device;
    uint32_t start;   // flash address of the partition afterwards
    uint32_t size;
    std::vector<uint8_t> bytes;
};

struct Scenario {
    const char *name;
    std::vector<NewImage> images;
    bool stuckBit;   // an image cannot be written: the run fails and rolls back
    int stuckDevice = 1;   // the partition whose new image cannot be written
};

// Both images fit in place; zImage cannot be written, so rd.gz is never reached.
Scenario BothInPlaceZImageFailsForGood()
{
    return {"zImage and rd.gz in place, write fails for good",
            {{1, kBase + 0x20000, 0x90000, vxt::FlashEmulator::RandomBytes(3 * kBlock - 123, 14)},
             {2, kBase + 0xB0000, 0x60000, vxt::FlashEmulator::RandomBytes(4 * kBlock + 55, 15)}},
            true};
}

Scenario InPlace(bool stuck)
{
    return {stuck ? "zImage in place, write fails for good" : "zImage in place",
            {{1, kBase + 0x20000, 0x90000, vxt::FlashEmulator::RandomBytes(3 * kBlock - 123, 11)}},
            stuck};
}

// zImage needs one block more than it has; rd.gz has blocks to spare, gives one and moves up.
Scenario Moved(bool stuck)
{
    return {stuck ? "zImage grown, rd.gz moved, write fails for good" : "zImage grown, rd.gz moved",
            {{1, kBase + 0x20000, 0xA0000, vxt::FlashEmulator::RandomBytes(9 * kBlock + 100, 12)},
             {2, kBase + 0xC0000, 0x50000, vxt::FlashEmulator::RandomBytes(3 * kBlock - 7, 13)}},
            stuck};
}

// As above, but zImage is written with its new entry and rd.gz cannot be written: the rollback
// rewrites zImage's entry.
Scenario MovedRdGzFailsForGood()
{
    Scenario s = Moved(true);
    s.name = "zImage grown, rd.gz moved, rd.gz write fails for good";
    s.stuckDevice = 2;
    return s;
}

const char *FileOf(int device)
{
    return device == 1 ? "zImage" : "rd.bin";
}

// What the backup step leaves beside the flash: the backup directory (every file's bytes and
// mode), the progress file, the run's table and counters.
struct AfterBackup {
    using perms = std::filesystem::perms;
    std::map<std::string, std::pair<std::string, perms>> files;   // by name in the backup directory
    perms directoryMode = perms::none;
    std::optional<std::pair<std::string, perms>> progress;
    std::string table;
    int rows = 0;
    uint32_t eraseBlockSize = 0;
    uint64_t progressTotal = 0, progressDone = 0, eraseProgressBase = 0;
    bool operator==(const AfterBackup &) const = default;

    static AfterBackup Take(const std::filesystem::path &patchDir)
    {
        namespace fs = std::filesystem;
        AfterBackup a;
        const fs::path dir = patchDir / UPDT_MTD_BACKUP_DIR;
        a.directoryMode = fs::symlink_status(dir).permissions();
        for (const fs::directory_entry &entry : fs::directory_iterator(dir)) {
            // Only regular files are put back as they were.
            EXPECT_TRUE(entry.is_regular_file() && !entry.is_symlink()) << entry.path();
            a.files[entry.path().filename().string()] = {mtdtest::ReadFile(entry.path().string()),
                                                         entry.symlink_status().permissions()};
        }
        if (fs::is_regular_file(UPDT_PROGRESS_FILE)) {
            a.progress.emplace(mtdtest::ReadFile(UPDT_PROGRESS_FILE), fs::status(UPDT_PROGRESS_FILE).permissions());
        }
        a.table.assign(reinterpret_cast<const char *>(grgMtdPatchInfo), sizeof grgMtdPatchInfo);
        a.rows = gMtdPatchCount;
        a.eraseBlockSize = gEraseBlockSize;
        a.progressTotal = gProgressTotal;
        a.progressDone = gProgressDone;
        a.eraseProgressBase = gEraseProgressBase;
        return a;
    }

    // As the backup step leaves it: the directory holding these files and nothing else, each with
    // its bytes and mode. A file that already holds its bytes (compared in full: a run may have
    // rewritten, cut short or replaced it) is kept rather than written again, at every point.
    void Put(const std::filesystem::path &patchDir) const
    {
        namespace fs = std::filesystem;
        const fs::path dir = patchDir / UPDT_MTD_BACKUP_DIR;
        if (!fs::is_directory(fs::symlink_status(dir))) {
            fs::remove_all(dir);
            fs::create_directory(dir);
        }
        fs::permissions(dir, directoryMode);
        std::set<std::string> standing;
        std::vector<fs::path> stray;
        for (const fs::directory_entry &entry : fs::directory_iterator(dir)) {
            const auto it = files.find(entry.path().filename().string());
            if (it != files.end() && HoldsExactly(entry.path(), it->second.first)) {
                standing.insert(it->first);
            } else {
                stray.push_back(entry.path());
            }
        }
        for (const fs::path &path : stray) {
            fs::remove_all(path);
        }
        for (const auto &[name, content] : files) {
            if (standing.contains(name)) {
                fs::permissions(dir / name, content.second);
            } else {
                WriteWhole(dir / name, content);
            }
        }
        if (progress) {
            WriteWhole(UPDT_PROGRESS_FILE, *progress);
        } else {
            fs::remove(UPDT_PROGRESS_FILE);
        }
        std::memcpy(grgMtdPatchInfo, table.data(), sizeof grgMtdPatchInfo);
        gMtdPatchCount = rows;
        gEraseBlockSize = eraseBlockSize;
        gProgressTotal = progressTotal;
        gProgressDone = progressDone;
        gEraseProgressBase = eraseProgressBase;
    }

    // A regular file of one link (no other name could change it), ours as a file the backup
    // writes would be, whose bytes are these, compared where they stand (mapped, not copied out).
    static bool HoldsExactly(const std::filesystem::path &path, std::string_view bytes)
    {
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        struct stat st {};
        bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
                    st.st_uid == geteuid() && st.st_gid == getegid() && static_cast<uint64_t>(st.st_size) == bytes.size();
        if (same && !bytes.empty()) {
            void *const at = mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
            same = at != MAP_FAILED && std::memcmp(at, bytes.data(), bytes.size()) == 0;
            if (at != MAP_FAILED) {
                munmap(at, bytes.size());
            }
        }
        close(fd);
        return same;
    }

    static void WriteWhole(const std::filesystem::path &path, const std::pair<std::string, perms> &content)
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(content.first.data(), static_cast<std::streamsize>(content.first.size()));
        out.close();
        EXPECT_TRUE(out) << "cannot write " << path;
        std::filesystem::permissions(path, content.second);
    }
};

// How a run takes its backup: for real (taking what it left when taken is set), or put in place
// from what a real one left.
struct BackupStep {
    const AfterBackup *put = nullptr;
    AfterBackup *taken = nullptr;
};

bool SameEvent(const FlashEvent &a, const FlashEvent &b)
{
    return a.op == b.op && a.device == b.device && a.offset == b.offset && a.length == b.length && a.error == b.error &&
           a.name == b.name;
}

// The partitions a power cut may leave torn, from the clean run's journal: a partition is torn
// from the first erase or write that reaches the flash its directory entry claims until the
// driver has programmed its new entry (or the restore has programmed the whole directory). Such is
// the partition being rewritten, and a neighbour whose blocks a grown partition took.
struct CutPoint {
    std::set<int> torn;
    bool directoryErased = false;   // between the two steps of a FIS-entry request or a whole rewrite
};

std::vector<CutPoint> CutPoints(const std::vector<FlashEvent> &journal, const vxt::FlashLayout &layout)
{
    struct Extent { uint64_t begin, end; };
    std::vector<Extent> windows, claims;
    for (const auto &p : layout.partitions) {
        windows.push_back({kBase + uint64_t(p.offset), kBase + uint64_t(p.offset) + p.size});
    }
    claims = windows;
    std::set<int> torn;
    bool directoryErased = false;
    std::vector<CutPoint> out;
    for (const FlashEvent &e : journal) {
        CutPoint point;
        if (e.error == 0) {
            if (e.op == FlashOp::Place) {
                windows[e.device] = {e.offset, e.offset + e.length};
            } else if ((e.op == FlashOp::Erase || e.op == FlashOp::Write) && e.device == kDirectory) {
                // The directory written whole from its backup, once every partition is back: erased,
                // then programmed with entries that name every partition's old place again.
                if (e.op == FlashOp::Write) {
                    claims = windows;
                    torn.clear();
                }
            } else if (e.op == FlashOp::Erase || e.op == FlashOp::Write) {
                const uint64_t begin = windows[e.device].begin + e.offset, end = begin + e.length;
                for (int p = 0; p < kParts; ++p) {
                    if (begin < claims[p].end && claims[p].begin < end) {
                        torn.insert(p);
                    }
                }
            } else if (e.op == FlashOp::FisEntry) {
                for (int p = 0; p < kParts; ++p) {
                    if (e.name == kNames[p]) {
                        claims[p] = {e.offset, e.offset + e.length};
                        torn.erase(p);
                    }
                }
            }
            if (e.op == FlashOp::FisErase || e.op == FlashOp::FisEntry || e.device == kDirectory) {
                directoryErased = e.op == FlashOp::FisErase || (e.op == FlashOp::Erase && e.device == kDirectory) ||
                                  (directoryErased && e.op != FlashOp::FisEntry && e.op != FlashOp::Write);
            }
            point.directoryErased = directoryErased;
        }
        point.torn = torn;
        out.push_back(point);
    }
    return out;
}

bool Erased(const uint8_t *bytes, size_t count)
{
    static const std::vector<uint8_t> erased(0x100000, 0xFF);
    for (size_t done = 0; done < count; done += erased.size()) {
        if (std::memcmp(bytes + done, erased.data(), std::min(erased.size(), count - done)) != 0) {
            return false;
        }
    }
    return true;
}

std::string SetName(const std::set<int> &parts)
{
    std::string s = "{";
    for (int p : parts) {
        s += (s.size() > 1 ? ", " : "") + std::string(kNames[p]);
    }
    return s + "}";
}

class FaultSweep : public mtdtest::MtdPatchTest {
public:
    FaultSweep() : MtdPatchTest(SweepLayout()) {}

    void TearDown() override
    {
        setlogmask(savedMask);
        if (!otherPatchDir.empty() && !HasFailure()) {
            std::filesystem::remove_all(otherPatchDir);
        }
        MtdPatchTest::TearDown();
    }

    void Prepare(const Scenario &s)
    {
        scenario = s;
        writable = scenario.images;
        for (NewImage &image : scenario.images) {
            if (scenario.stuckBit && image.device == scenario.stuckDevice) {
                // A bit that reads as the old content has it: only the new image cannot be written.
                const uint32_t at = 0x1234;
                const uint32_t offset = image.start - kBase + at;
                const bool level = (originalImage[offset] & 0x08) != 0;
                image.bytes[at] = static_cast<uint8_t>(level ? image.bytes[at] & ~0x08 : image.bytes[at] | 0x08);
                flash.StickBit(kBase + offset, 3, level);
                // The same image with the bit as it sticks can be written.
                NewImage &w = writable[static_cast<size_t>(&image - scenario.images.data())];
                w.bytes[at] = static_cast<uint8_t>(level ? w.bytes[at] | 0x08 : w.bytes[at] & ~0x08);
            }
        }
        WriteImages(scenario.images);
        // The later release: a zImage that fits in place (and agrees with a bit that sticks there).
        secondZImage = vxt::FlashEmulator::RandomBytes(2 * kBlock + 321, 31);
        for (const NewImage &image : scenario.images) {
            if (scenario.stuckBit && image.device == scenario.stuckDevice && image.device == 1) {
                const bool level = (originalImage[image.start - kBase + 0x1234] & 0x08) != 0;
                secondZImage[0x1234] = static_cast<uint8_t>(level ? secondZImage[0x1234] | 0x08 : secondZImage[0x1234] & ~0x08);
            }
        }
        char templ[] = "/tmp/later.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        otherPatchDir = templ;
        // Every point starts from this flash whole: bytes, lock and stuck bits, windows, power.
        before = flash.Save();
        // Thousands of runs: their log lines would only fill the sandbox's log.
        savedMask = setlogmask(LOG_MASK(LOG_EMERG));
    }

    void WriteImages(const std::vector<NewImage> &images)
    {
        for (const NewImage &image : images) {
            std::ofstream(patchDir / FileOf(image.device), std::ios::binary)
                .write(reinterpret_cast<const char *>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
        }
    }

    // The flash sub-step as the upgrade run drives it, with the rollback after a failed write.
    int Run(std::array<size_t, kPhases> *phaseEnds = nullptr, BackupStep backup = {})
    {
        auto mark = [&](Phase p) {
            if (phaseEnds != nullptr) {
                (*phaseEnds)[p] = flash.JournalSize();
            }
        };
        std::memset(grgMtdPatchInfo, 0, sizeof grgMtdPatchInfo);
        std::memcpy(grgMtdPatchInfo, grgMtdPatchInfoDefault, sizeof grgMtdPatchInfoDefault);
        gMtdPatchCount = UPDT_MTD_DEFAULT_ROWS;
        gEraseBlockSize = 0;
        gProgressTotal = gProgressDone = gEraseProgressBase = 0;
        rollBackResult = 0;

        gGroupUpdate = group ? 1 : 0;
        // An interrupted update is rolled back to the end before anything else, or nothing is written.
        if (UPDTFinishRollBack() < 0) {
            return kWriteFailed;
        }
        // Faults meant for the run's own steps count from here.
        for (const FlashFault &f : faultsAfterFinishing) {
            flash.AddFault(f);
        }
        faultsAfterFinishing.clear();
        int bytes = 0;
        const int records = VEXAMTDGetPartitionInfo("/dev/mtd5", nullptr, 0, &bytes);
        if (records <= 0) {
            return kDirectoryUnreadable;
        }
        std::vector<FIS_DIR_ENTRY> fis(static_cast<size_t>(bytes) / sizeof(FIS_DIR_ENTRY));
        const int count = VEXAMTDGetPartitionInfo("/dev/mtd5", fis.data(), bytes, &bytes);
        mark(kReadDirectory);
        if (count < 0) {
            return kDirectoryUnreadable;
        }
        if (UPDTInitPatchInfo(fis.data(), count) < 0) {
            return kTableFailed;
        }
        mark(kInit);
        if (group) {
            // A group update takes no backup and never rolls back.
        } else if (backup.put != nullptr) {
            // A fault planted beyond the backup counts on the operations of the clean run before it.
            if (flash.JournalSize() != ends[kInit]) {
                ADD_FAILURE() << "the run before the backup made other operations than the clean run";
                return kBackupFailed;
            }
            backup.put->Put(patchDir);
        } else if (UPDTBackupOldPartition(fis.data(), count) < 0) {
            return kBackupFailed;
        }
        if (backup.taken != nullptr) {
            *backup.taken = AfterBackup::Take(patchDir);
        }
        mark(kBackup);
        if (UPDTDoPatch(fis.data(), count) == 0) {
            mark(kWrite);
            return 0;
        }
        mark(kWrite);
        if (group) {
            return kWriteFailed;
        }
        rollBackResult = UPDTRollBack(fis.data(), count);
        mark(kRollBack);
        return kWriteFailed;
    }

    // Power back on a flash as it was before the update, with no earlier run left unfinished.
    void Reset()
    {
        flash.Restore(before);
        mtdtest::ForgetInterruptedUpdate(patchDir);
    }

    // What a cut (or a refused restore) left for the next run: the flash, lock bits included, the
    // backup directory and the record that names it.
    struct Left {
        vxt::FlashEmulator::Snapshot flash;
        std::optional<AfterBackup> backup;
        std::optional<std::string> record;
    };
    static std::filesystem::path RecordPath()
    {
        return std::filesystem::path(UPDT_MTD_RECORD_DIR) / UPDT_MTD_RECORD_NAME;
    }
    Left Keep()
    {
        Left left{flash.Save(), std::nullopt, std::nullopt};
        if (std::filesystem::is_directory(patchDir / UPDT_MTD_BACKUP_DIR)) {
            left.backup = AfterBackup::Take(patchDir);
        }
        if (std::filesystem::exists(RecordPath())) {
            left.record = mtdtest::ReadFile(RecordPath().string());
        }
        return left;
    }
    void PutBack(const Left &left)
    {
        flash.Restore(left.flash);
        if (left.backup) {
            left.backup->Put(patchDir);
        } else {
            std::filesystem::remove_all(patchDir / UPDT_MTD_BACKUP_DIR);
        }
        std::filesystem::remove(RecordPath());
        if (left.record) {
            std::ofstream(RecordPath(), std::ios::binary) << *left.record;
        }
    }

    // The next run after a power cut in the rollback, or inside a directory entry's rewrite (the
    // flash and the patch directory as the cut left them): one whose write fails again must put
    // back the flash as before the first run (from that run's backup, the only good one), one
    // whose write succeeds must leave the new images. Where no bit is stuck, the write of the
    // first new image fails at each of its attempts.
    void ExpectSecondRuns(const std::string &where)
    {
        const Left left = Keep();
        flash.ClearJournal();
        if (!scenario.stuckBit) {
            for (int attempt = 1; attempt <= 3; ++attempt) {
                faultsAfterFinishing.push_back(FlashFault::Fail(FlashOp::Write, attempt, EIO, scenario.images[0].device));
            }
        }
        EXPECT_EQ(Run(), kWriteFailed) << where;
        EXPECT_EQ(rollBackResult, 0) << where;
        ExpectAsBefore(where + ", cut, then a second run that fails again");

        PutBack(left);
        const std::vector<NewImage> stuck = scenario.images;
        WriteImages(writable);
        scenario.images = writable;
        EXPECT_EQ(Run(), 0) << where;
        ExpectUpdated(where + ", cut, then a second run that succeeds");
        scenario.images = stuck;
        WriteImages(stuck);
        PutBack(left);
    }

    // The set the later release found with its zImage written in place: its bytes, erased after
    // it, its entry with the new data length; every other byte and record as in that set.
    bool SecondPatchOver(std::span<const uint8_t> set, const std::vector<vxt::FlashDirEntry> &setDirectory)
    {
        flash.Reboot();
        const auto directory = flash.Directory();
        if (!DirectoryWhole(directory) || setDirectory.size() != directory.size()) {
            return false;
        }
        std::array<uint8_t, 256> entry = setDirectory[1].raw;
        for (int i = 0; i < 4; ++i) {
            entry[offsetof(FIS_DIR_ENTRY, data_length) + i] = static_cast<uint8_t>(secondZImage.size() >> (8 * i));
        }
        for (int p = 0; p < kParts; ++p) {
            if (directory[static_cast<size_t>(p)].raw != (p == 1 ? entry : setDirectory[static_cast<size_t>(p)].raw)) {
                return false;
            }
        }
        const uint32_t zAt = setDirectory[1].flashBase - kBase, zSize = setDirectory[1].size;
        const uint32_t dirAt = flash.Layout().partitions[kDirectory].offset;
        bool same = false;
        flash.View([&](std::span<const uint8_t> image) {
            same = image.size() == set.size() && zAt + zSize <= dirAt && std::memcmp(image.data(), set.data(), zAt) == 0 &&
                   std::memcmp(image.data() + zAt, secondZImage.data(), secondZImage.size()) == 0 &&
                   Erased(image.data() + zAt + secondZImage.size(), zSize - secondZImage.size()) &&
                   std::memcmp(image.data() + zAt + zSize, set.data() + zAt + zSize, dirAt - zAt - zSize) == 0 &&
                   std::memcmp(image.data() + dirAt + 2 * kRecord, set.data() + dirAt + 2 * kRecord,
                               image.size() - dirAt - 2 * kRecord) == 0;
        });
        return same;
    }

    // What the first run left, then a later release (only a zImage that fits in place): once as a
    // small update from the same patch directory, once as a group update from another one. Each
    // ends with the flash as before the first run, or with the new zImage over it; 0 only then.
    void ExpectSecondPatchRuns(const std::string &where)
    {
        const Left left = Keep();
        // The emulated power cut lets the cut run go on against a dead flash: one cut right after
        // its last operation still clears its marker, the flash a complete set of its own. Only
        // then is that set, not the one before the first run, what the later release writes over.
        const bool interrupted = std::filesystem::exists(patchDir / UPDT_MTD_BACKUP_DIR / UPDT_MTD_BACKUP_MARKER);
        std::vector<uint8_t> set;
        const std::vector<vxt::FlashDirEntry> setDirectory = interrupted ? originalDirectory : flash.Directory();
        if (!interrupted) {
            flash.View([&](std::span<const uint8_t> image) { set.assign(image.begin(), image.end()); });
        }
        const std::span<const uint8_t> base = interrupted ? std::span<const uint8_t>(originalImage) : std::span<const uint8_t>(set);
        struct Mode {
            const char *name;
            bool group;
        } const modes[] = {{"small update", false}, {"group update from another patch directory", true}};
        for (const Mode &m : modes) {
            flash.ClearFaults();
            const std::filesystem::path dir = m.group ? otherPatchDir : patchDir;
            std::filesystem::remove(dir / FileOf(2));
            std::ofstream(dir / FileOf(1), std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char *>(secondZImage.data()), static_cast<std::streamsize>(secondZImage.size()));
            std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", dir.c_str());
            EXPECT_EQ(chdir(dir.c_str()), 0);
            group = m.group;
            const int code = Run();
            group = false;
            gGroupUpdate = 0;
            std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", patchDir.c_str());
            EXPECT_EQ(chdir(patchDir.c_str()), 0);
            const std::string what = where + ", then a later release (" + m.name + ")";
            if (code == 0) {
                ++secondPatchNew;
                EXPECT_TRUE(SecondPatchOver(base, setDirectory))
                    << what << ": result 0, but the flash is not the new zImage over the set before";
            } else {
                ++secondPatchOld;
                EXPECT_TRUE(AsBeforeByteForByte()) << what << ": result " << code << ", and the flash is not as before";
                ADD_FAILURE() << what << ": result " << code << " without any fault in that run";
            }
            std::filesystem::remove(patchDir / FileOf(1));
            std::filesystem::remove(patchDir / FileOf(2));
            WriteImages(scenario.images);
            PutBack(left);
        }
    }

    enum class Held { Old, New, Torn };

    // What a partition holds as the boot loader would find it: its entry and the bytes there. A
    // new image is its data_length bytes; with erasedTail the rest of the partition must be erased.
    Held Holds(int p, const std::vector<vxt::FlashDirEntry> &directory, std::span<const uint8_t> image,
               bool erasedTail = true)
    {
        const vxt::FlashDirEntry &e = directory[static_cast<size_t>(p)];
        const vxt::FlashDirEntry &o = originalDirectory[static_cast<size_t>(p)];
        // memcmp and memchr: thousands of runs compare a megabyte or more each, also unoptimised.
        const uint8_t *const at = image.data() - kBase;
        if (e.raw == o.raw && std::memcmp(at + o.flashBase, originalImage.data() + (o.flashBase - kBase), o.size) == 0) {
            return Held::Old;
        }
        for (const NewImage &n : scenario.images) {
            if (n.device != p || e.flashBase != n.start || e.size != n.size || e.dataLength != n.bytes.size() ||
                std::memcmp(o.raw.data(), e.raw.data(), 16) != 0 || e.memBase != o.memBase ||
                e.entryPoint != o.entryPoint || std::memcmp(o.raw.data() + 36, e.raw.data() + 36, o.raw.size() - 36) != 0) {
                continue;
            }
            if (std::memcmp(at + n.start, n.bytes.data(), n.bytes.size()) == 0 &&
                (!erasedTail || Erased(at + n.start + n.bytes.size(), n.size - n.bytes.size()))) {
                return Held::New;
            }
        }
        return Held::Torn;
    }

    // The directory reads back with every record in its place, its own record unchanged.
    bool DirectoryWhole(const std::vector<vxt::FlashDirEntry> &directory)
    {
        if (directory.size() != kParts || directory[kDirectory].raw != originalDirectory[kDirectory].raw) {
            return false;
        }
        for (int p = 0; p < kParts; ++p) {
            if (directory[static_cast<size_t>(p)].name != kNames[p]) {
                return false;
            }
        }
        return true;
    }

    // Whether the flash holds the bytes it held before the update, compared in place.
    bool AsBeforeByteForByte()
    {
        bool same = false;
        flash.View([&](std::span<const uint8_t> image) {
            same = image.size() == originalImage.size() &&
                   std::memcmp(image.data(), originalImage.data(), image.size()) == 0;
        });
        return same;
    }

    void ExpectAsBefore(const std::string &where)
    {
        EXPECT_TRUE(AsBeforeByteForByte()) << where << ": flash differs from before the run";
        flash.Reboot();
        const auto directory = flash.Directory();
        ASSERT_TRUE(DirectoryWhole(directory)) << where;
        for (int p = 0; p < kParts; ++p) {
            EXPECT_EQ(directory[static_cast<size_t>(p)].raw, originalDirectory[static_cast<size_t>(p)].raw) << where << " " << kNames[p];
            const auto &l = flash.Layout().partitions[static_cast<size_t>(p)];
            EXPECT_EQ(flash.WindowOf(p).address, kBase + l.offset) << where << " " << kNames[p];
            EXPECT_EQ(flash.WindowOf(p).size, l.size) << where << " " << kNames[p];
        }
    }

    void ExpectUpdated(const std::string &where, bool erasedTail = true)
    {
        flash.Reboot();
        const auto directory = flash.Directory();
        ASSERT_TRUE(DirectoryWhole(directory)) << where;
        std::array<Held, kDirectory> held{};
        flash.View([&](std::span<const uint8_t> image) {
            for (int p = 0; p < kDirectory; ++p) {
                held[static_cast<size_t>(p)] = Holds(p, directory, image, erasedTail);
            }
        });
        for (int p = 0; p < kDirectory; ++p) {
            const bool written = std::any_of(scenario.images.begin(), scenario.images.end(),
                                             [&](const NewImage &n) { return n.device == p; });
            EXPECT_EQ(held[static_cast<size_t>(p)], written ? Held::New : Held::Old) << where << " " << kNames[p];
        }
        for (const NewImage &n : scenario.images) {
            EXPECT_EQ(flash.WindowOf(n.device).address, n.start) << where;
        }
    }

    // The run with a fault planted at operation n of the clean run. Beyond the backup, the run
    // starts from what the clean run's backup left, and the fault counts the backup's operations
    // as made.
    int RunWithFault(FlashFault fault, size_t n)
    {
        if (n <= ends[kBackup]) {
            fault.nth = static_cast<int>(n);
            flash.AddFault(fault);
            return Run();
        }
        fault.nth = static_cast<int>(n - (ends[kBackup] - ends[kInit]));
        flash.AddFault(fault);
        return Run(nullptr, {.put = &afterBackup});
    }

    void Sweep()
    {
        const auto started = std::chrono::steady_clock::now();
        Reset();
        const int clean = Run(&ends);
        const std::vector<FlashEvent> journal = flash.Journal();
        ASSERT_EQ(clean, scenario.stuckBit ? kWriteFailed : 0);
        ASSERT_EQ(rollBackResult, 0);
        if (scenario.stuckBit) {
            ExpectAsBefore("clean run");
        } else {
            ExpectUpdated("clean run");
            ends[kRollBack] = ends[kWrite];
        }
        const auto cleanImage = flash.Image();
        // The same run again makes the same operations, or the indices below mean nothing.
        Reset();
        ASSERT_EQ(Run(nullptr, {.taken = &afterBackup}), clean);
        ASSERT_EQ(flash.JournalSize(), journal.size()) << "the run is not repeatable";
        // A run started from what that backup left is the same run without the backup's
        // operations: the same state after the backup, the same operations after it, the same end.
        // Put keeps the files that already hold their bytes: here the directory that run left is
        // damaged first (a byte changed, a second name, a mode, strays), and all of it must go.
        {
            Reset();
            namespace fs = std::filesystem;
            const fs::path dir = patchDir / UPDT_MTD_BACKUP_DIR;
            // Three partitions' copies (the marker is gone with the reset).
            std::vector<fs::path> copies;
            for (const auto &[name, content] : afterBackup.files) {
                if (name != UPDT_MTD_BACKUP_MARKER && !content.first.empty()) {
                    copies.push_back(dir / name);
                }
            }
            ASSERT_GE(copies.size(), 3u);
            const fs::path &changed = copies[0], &linked = copies[1], &moded = copies[2];
            {
                const size_t middle = fs::file_size(changed) / 2;
                std::fstream out(changed, std::ios::binary | std::ios::in | std::ios::out);
                out.seekp(static_cast<std::streamoff>(middle));
                out.put(static_cast<char>(~afterBackup.files.at(changed.filename().string()).first[middle]));
                ASSERT_TRUE(out.good());
            }
            fs::create_hard_link(linked, patchDir / "second name");
            fs::permissions(moded, fs::perms::none);
            std::ofstream(dir / "stray") << "x";
            fs::create_directories(dir / "stray.d" / "inner");

            AfterBackup put;
            std::array<size_t, kPhases> putEnds{};
            ASSERT_EQ(Run(&putEnds, {.put = &afterBackup, .taken = &put}), clean);
            ASSERT_TRUE(put == afterBackup) << "the backup put in place differs from the one the run took";
            for (const fs::directory_entry &entry : fs::directory_iterator(dir)) {
                EXPECT_EQ(entry.hard_link_count(), 1u) << entry.path();
            }
            EXPECT_TRUE(fs::remove(patchDir / "second name"));
            const auto resumed = flash.Journal();
            const size_t skipped = ends[kBackup] - ends[kInit];
            ASSERT_EQ(resumed.size() + skipped, journal.size());
            for (size_t i = 0; i < resumed.size(); ++i) {
                const size_t at = i < ends[kInit] ? i : i + skipped;
                ASSERT_TRUE(SameEvent(resumed[i], journal[at])) << "operation " << at + 1 << " differs";
            }
            ASSERT_TRUE(flash.Image() == cleanImage);
        }
        const auto points = CutPoints(journal, flash.Layout());
        // What the failed write tore or rewrote at any point; everything else it never touched.
        std::set<int> touchedByWrite;
        for (size_t i = ends[kBackup]; scenario.stuckBit && i < ends[kWrite]; ++i) {
            touchedByWrite.insert(points[i].torn.begin(), points[i].torn.end());
        }
        const auto [slice, slices] = sweeptest::Slice();
        int secondRuns = 0;

        // Restores the rollback cannot make (every placement of one of its partitions refused from
        // the rollback on): the flash stays torn and the backup marked, and the next run, of this
        // patch or of a later release, finishes that rollback first.
        int refusedRestores = 0;
        for (const NewImage &image : scenario.images) {
            if (!scenario.stuckBit || slice != 0) {
                break;
            }
            int placedByWrite = 0;
            for (size_t i = 0; i < ends[kWrite]; ++i) {
                placedByWrite += journal[i].op == FlashOp::Place && journal[i].device == image.device;
            }
            const std::string where = std::string(scenario.name) + ", restore of " + kNames[image.device] + " refused";
            Reset();
            for (int nth = placedByWrite + 1; nth <= placedByWrite + 3; ++nth) {
                flash.AddFault(FlashFault::Fail(FlashOp::Place, nth, EIO, image.device));
            }
            EXPECT_EQ(Run(nullptr, {.put = &afterBackup}), kWriteFailed) << where;
            EXPECT_EQ(rollBackResult, -1) << where;
            flash.ClearFaults();
            flash.Reboot();
            ExpectSecondPatchRuns(where);
            ExpectSecondRuns(where);
            ++refusedRestores;
        }

        std::map<int, int> failCodes;
        std::map<std::string, int> cutSets;
        int failRuns = 0, cutRuns = 0, erasedDirectory = 0;
        using Images = std::map<size_t, std::vector<uint8_t>>;
        Images cutImages;
        // The buffers of images no longer needed, taken again for the next: a fresh megabyte at
        // every point costs more in page faults than the copy into it.
        std::vector<std::vector<uint8_t>> spare;
        auto forget = [&](Images::iterator from, Images::iterator to) {
            for (auto it = from; it != to; ++it) {
                spare.push_back(std::move(it->second));
            }
            cutImages.erase(from, to);
        };
        size_t lastCut = 0;   // the cut run the flash and the patch directory are left from

        auto cutRun = [&](size_t n, const std::string *where = nullptr) -> const std::vector<uint8_t> & {
            if (!cutImages.contains(n)) {
                Reset();
                RunWithFault(FlashFault::PowerCutAfter(FlashOp::Any, 1), n);
                EXPECT_TRUE(flash.PoweredOff()) << "cut after operation " << n;
                flash.Reboot();
                if (where != nullptr) {
                    ExpectSecondPatchRuns(*where + ", power cut");
                }
                std::vector<uint8_t> image;
                if (!spare.empty()) {
                    image = std::move(spare.back());
                    spare.pop_back();
                }
                flash.View([&](std::span<const uint8_t> bytes) { image.assign(bytes.begin(), bytes.end()); });
                cutImages[n] = std::move(image);
                lastCut = n;
            }
            return cutImages[n];
        };

        for (size_t n = 1; n <= journal.size(); ++n) {
            const CutPoint &point = points[n - 1];
            const bool special = point.directoryErased;
            if (((n - 1) % kStride != 0 && !special) || (n - 1) % slices != slice) {
                continue;
            }
            const FlashEvent &e = journal[n - 1];
            const std::string where = std::string(scenario.name) + ", operation " + std::to_string(n) + " (" +
                                      vxt::FlashOpName(e.op) + " mtd" + std::to_string(e.device) + ")";
            Phase phase = kReadDirectory;
            while (phase < kRollBack && n > ends[phase]) {
                phase = static_cast<Phase>(phase + 1);
            }

            // (a) The operation fails once.
            Reset();
            const int code = RunWithFault(FlashFault::Fail(FlashOp::Any, 1, EIO), n);
            ++failRuns;
            ++failCodes[code];
            switch (phase) {
            case kReadDirectory: EXPECT_EQ(code, kDirectoryUnreadable) << where; break;
            case kInit: EXPECT_EQ(code, kTableFailed) << where; break;
            case kBackup: EXPECT_EQ(code, kBackupFailed) << where; break;
            default:
                if (scenario.stuckBit) {
                    EXPECT_EQ(code, kWriteFailed) << where;
                } else {
                    EXPECT_TRUE(code == 0 || code == kWriteFailed) << where << ": " << code;
                }
                break;
            }
            if (code == 0) {
                // An erase request that fails is only logged: the comparison decides, and it
                // covers the image, not the erased blocks after it, which may keep old bytes.
                bool eraseRequest = false;
                for (size_t i = n - 1; i <= n + 1 && i < journal.size(); ++i) {
                    eraseRequest = eraseRequest || (journal[i].op == FlashOp::Erase && journal[i].device == e.device);
                }
                ExpectUpdated(where + ", failed once", !eraseRequest);
            } else {
                EXPECT_EQ(rollBackResult, 0) << where;
                ExpectAsBefore(where + ", failed once");
            }

            // (b) The power goes right after it.
            // A reference into the map: it keeps the image until a later point drops it.
            const std::vector<uint8_t> &after = cutRun(n, &where);
            ++cutRuns;
            const auto directory = flash.Directory();
            if (point.directoryErased) {
                // The driver had erased the directory's blocks and not yet programmed them: the
                // flash holds no directory at all, and nothing else changed.
                ++erasedDirectory;
                EXPECT_TRUE(directory.empty()) << where;
                const auto &before = cutRun(n - 1);
                const uint32_t dirAt = flash.Layout().partitions[kDirectory].offset;
                EXPECT_EQ(std::memcmp(before.data(), after.data(), dirAt), 0) << where;
                if (phase >= kWrite) {
                    // The next run finds no directory: it must write it back from the first
                    // run's backup, and go on from there.
                    const auto it = cutImages.find(n);
                    forget(it, std::next(it));
                    cutRun(n);
                    ASSERT_EQ(lastCut, n) << where;
                    ExpectSecondRuns(where);
                    ++secondRuns;
                }
                continue;
            }
            ++cutSets[SetName(point.torn)];
            for (int p : point.torn) {
                EXPECT_TRUE(std::any_of(scenario.images.begin(), scenario.images.end(),
                                        [&](const NewImage &n) { return n.device == p; }))
                    << where << ": " << kNames[p] << " is no partition of the update";
            }
            ASSERT_TRUE(DirectoryWhole(directory)) << where << ", power cut: the directory does not read back";
            for (int p = 0; p < kDirectory; ++p) {
                if (!point.torn.contains(p)) {
                    EXPECT_NE(Holds(p, directory, after), Held::Torn) << where << ", power cut: " << kNames[p] << " torn";
                }
            }
            if (scenario.stuckBit && phase == kRollBack) {
                // A second fault: what the failed write never touched is as it was, byte for byte.
                for (int p = 0; p < kDirectory; ++p) {
                    if (!touchedByWrite.contains(p)) {
                        EXPECT_EQ(Holds(p, directory, after), Held::Old) << where << ", power cut: " << kNames[p];
                    }
                }
                // The cut run just made: the flash and the backup are as it left them.
                ASSERT_EQ(lastCut, n) << where;
                ExpectSecondRuns(where);
                ++secondRuns;
            }
            // Later points read only their own cut and the one before it: older images go.
            forget(cutImages.begin(), cutImages.lower_bound(n));
        }

        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("[ sweep    ] %s: %zu operations, stride %d, slice %zu/%zu; %d single failures (", scenario.name,
                    journal.size(), kStride, slice, slices, failRuns);
        for (const auto &[code, runs] : failCodes) {
            std::printf(" %d: %d", code, runs);
        }
        std::printf(" ); %d power cuts (directory erased: %d", cutRuns, erasedDirectory);
        for (const auto &[set, runs] : cutSets) {
            std::printf("; may be torn %s: %d", set.c_str(), runs);
        }
        std::printf("); %d pairs of second runs after a cut in the rollback or in a directory rewrite; %d refused restores; "
                    "a later release after each cut and refused restore: %d runs ended with its zImage, %d with the old set; "
                    "%.1f s\n",
                    secondRuns, refusedRestores, secondPatchNew, secondPatchOld, seconds);
        std::fflush(stdout);
    }

    Scenario scenario;
    vxt::FlashEmulator::Snapshot before;   // the flash before the update, as every point starts
    std::array<size_t, kPhases> ends{};   // of the clean run
    AfterBackup afterBackup;               // what the clean run's backup left
    std::vector<NewImage> writable;   // the images without the bit that cannot be written
    int rollBackResult = 0;
    bool group = false;                    // the next Run is a group update: no backup, no rollback
    std::vector<FlashFault> faultsAfterFinishing;   // planted once the next Run finished a rollback
    std::vector<uint8_t> secondZImage;     // of the later release
    std::filesystem::path otherPatchDir;   // where the later release's group update runs from
    int secondPatchNew = 0, secondPatchOld = 0;
    int savedMask = LOG_UPTO(LOG_DEBUG);
};

TEST_F(FaultSweep, BothInPlaceWriteFailsForGood)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    Prepare(BothInPlaceZImageFailsForGood());
    Sweep();
}

TEST_F(FaultSweep, ZImageInPlace)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    Prepare(InPlace(false));
    Sweep();
}

TEST_F(FaultSweep, ZImageInPlaceWriteFailsForGood)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    Prepare(InPlace(true));
    Sweep();
}

TEST_F(FaultSweep, ZImageGrownRdGzMoved)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    Prepare(Moved(false));
    Sweep();
}

TEST_F(FaultSweep, ZImageGrownRdGzMovedWriteFailsForGood)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    Prepare(Moved(true));
    Sweep();
}

TEST_F(FaultSweep, ZImageGrownRdGzMovedRdGzFailsForGood)
{
    VXT_NEEDS_DEVICE_REQUESTS();
    Prepare(MovedRdGzFailsForGood());
    Sweep();
}

}  // namespace
