// A power cut inside each copy of an eMMC model's boot-partition update, and the run after it. The
// first run (of a patch whose images fail their verification, so that its restore runs too) is
// cut inside its Nth copy: the "/bin/cp" stand-in tears the file it writes and kills the updater.
// The first run is an upgrade run, which backs up the images, or a group update (-g), which takes
// no backup and keeps only its record. After the reboot that follows, one of four kinds of next
// run: a patch that asks for no flash update, a later release as a small update (-r), the same as
// a group update (-g), and the same from another volume's patch directory. Each must leave every
// image of the boot partition as before the first run or as the set it installs itself, no
// temporary of a restore, and the interrupted run's record (and its backup, where it took one)
// for as long as the partition holds neither. Without a backup, a next run goes on only when its
// own install writes anew every file that does not read as before; otherwise it ends with 16 and
// changes nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "vxtesting/appliance.h"
#include "vxtesting/cksum_list.h"
#include "vxtesting/cp_standin.h"
#include "vxtesting/flash.h"
#include "vxtesting/sfdisk_standin.h"
#include "vxtesting/test_data.h"

namespace fs = std::filesystem;

namespace {

constexpr char kFirst[] = "/volume1/upd@te";
constexpr char kLater[] = "/volume1/later";
constexpr char kOther[] = "/volume2/upd@te";
constexpr char kNoFlash[] = "/volume1/noflash";
constexpr char kRecord[] = "/var/lib/updater/interrupted-boot";
constexpr char kBackup[] = "/volume1/vexab@ckup";
// Sequences an entry of the sweep tries: every kSlices-th cut point from its own.
constexpr int kSlices = 2;

using Files = std::map<std::string, std::string>;

// The kinds of first run: one that backs up the images, and a group update.
enum class First { Release, GroupUpdate };

// The kinds of next run.
enum class Next { NoFlashUpdate, SmallUpdate, GroupUpdate, OtherVolume };

const char *NextName(Next next)
{
    switch (next) {
    case Next::NoFlashUpdate: return "NoFlashUpdate";
    case Next::SmallUpdate: return "SmallUpdate";
    case Next::GroupUpdate: return "GroupUpdate";
    case Next::OtherVolume: return "OtherVolume";
    }
    return "?";
}

// Files of a directory as a map, read back from the host.
Files ReadTree(const fs::path &dir)
{
    Files files;
    if (!fs::exists(dir)) {
        return files;
    }
    for (const auto &entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            files[entry.path().filename().string()] = content.str();
        } else if (entry.path().filename() != "lost+found") {
            files[entry.path().filename().string()] = "<not a file>";
        }
    }
    return files;
}

std::string Names(const Files &files)
{
    std::string names;
    for (const auto &[name, content] : files) {
        names += name + "(" + std::to_string(content.size()) + ") ";
    }
    return names;
}

// The names whose content differs between two sets, or that only one holds.
std::string Differing(const Files &got, const Files &wanted)
{
    std::string names;
    for (const auto &[name, content] : got) {
        const auto other = wanted.find(name);
        if (other == wanted.end() || other->second != content) {
            names += name + " ";
        }
    }
    for (const auto &[name, content] : wanted) {
        if (!got.contains(name)) {
            names += name + "(missing) ";
        }
    }
    return names;
}

class BootPartitionCut : public ::testing::Test {
protected:
    void SetUp() override
    {
        VXT_REQUIRE_ROOT();
        work_ = std::make_unique<vxt::TempDir>("boot-cut");
        const fs::path &work = *work_;
        zImage0_ = vxt::PatternBytes(20000, 1);
        rdGz0_ = vxt::PatternBytes(15000, 2);
        vendor0_ = vxt::PatternBytes(5000, 3);
        laterZImage_ = vxt::PatternBytes(18000 + 3, 11);
        laterRdBin_ = vxt::PatternBytes(14000 + 5, 12);

        // The patches, made once: a list's sample positions are drawn anew for each line made.
        const fs::path boot = work / "boot";
        Write(boot / "zImage", zImage0_);
        Write(boot / "rd.gz", rdGz0_);
        Write(boot / "vendor", vendor0_);
        MakePatch(work / "first",
                  {{"zImage", vxt::PatternBytes(21000 + 1, 21)},
                   {"rd.bin", vxt::PatternBytes(16000 + 7, 22)},
                   {"vendor", vxt::PatternBytes(6000 + 9, 23)}},
                  true);
        const auto later = MakePatch(work / "later", {{"zImage", laterZImage_}, {"rd.bin", laterRdBin_}}, false);
        MakePatch(work / "noflash", {{"noflashupdate", ""}}, false);

        // The set before the first run. Its list already describes the later release's kernel,
        // so that a small update of that release (which keeps the list) verifies.
        Write(boot / "checksum.vexa",
              later.at("zImage").Text() + later.at("rd.gz").Text() + vxt::CksumLineMake(boot, "vendor").Text());
        before_ = ReadTree(boot);
        bootImage_ = vxt::Appliance::MakeExtImage("ext2", "8M", boot);
        fs::create_directories(work / "sys/.vexa");
        sysImage_ = vxt::Appliance::MakeExtImage("ext4", "32M", work / "sys");

        // What the later release installs over that set: its kernel and ramdisk, and (unless it is
        // a small update) a list of the lines its rows select from its own.
        installed_ = before_;
        installed_["zImage"] = laterZImage_;
        installed_["rd.bin"] = laterRdBin_;
        installedWithList_ = installed_;
        installedWithList_["checksum.vexa"] = later.at("zImage").Text() + later.at("rd.gz").Text();

#if !defined(VXT_USER_MODE_EMULATOR)
        // The flash the later release's runs write once their images are in place; under a
        // user-mode emulator the requests do not reach it, and those runs end at the flash
        // directory (18) after their boot-partition step.
        flash_ = std::make_unique<vxt::FlashEmulator>();
        for (int d = 0; d < 5; ++d) {
            flash_->SetPartitionContent(
                d, vxt::FlashEmulator::RandomBytes(flash_->Layout().partitions[d].dataLength, 700 + d));
        }
        snapshot_ = flash_->Save();
#endif
    }

    static void Write(const fs::path &path, const std::string &content)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }

    // A copy of a template image for one appliance: the runs change it.
    fs::path Copy(const fs::path &image, const std::string &name)
    {
        const fs::path copy = *work_ / (name + std::to_string(copies_++));
        const std::string command = "cp --sparse=always '" + image.string() + "' '" + copy.string() + "'";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("copy of " + image.string());
        }
        return copy;
    }

    // Puts the files of dir (made on the host) at the appliance path at.
    static void Install(vxt::Appliance &app, const fs::path &dir, const std::string &at)
    {
        app.MakeDir(at);
        for (const auto &entry : fs::directory_iterator(dir)) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            app.WriteFile(at + "/" + entry.path().filename().string(), content.str());
        }
    }

    // A patch in dir of the files given, a "VERSION" whose extract sizes fit the system partition
    // and a list line for each (the ramdisk's also under the name the boot partition keeps it,
    // "rd.gz"); wrongKernel spoils the kernel's line, so that the images fail their verification.
    // Its lines by name.
    std::map<std::string, vxt::CksumLine> MakePatch(const fs::path &dir, const Files &files, bool wrongKernel)
    {
        for (const auto &[name, content] : files) {
            Write(dir / name, content);
        }
        Write(dir / "VERSION", "unique=\"vexa_alpine_vx1618+\"\nmajorversion=\"6\"\nminorversion=\"2\"\n"
                               "buildphase=\"0\"\nproductversion=\"6.2\"\nbuildnumber=\"25600\"\n"
                               "extractsize=\"100\"\npackageextractsize=\"10\"\nindexdbextractsize=\"10\"\n"
                               "vexahdpackimgextractsize=\"10\"\n");
        std::map<std::string, vxt::CksumLine> lines;
        std::vector<vxt::CksumLine> list;
        for (const auto &entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            lines.emplace(name, vxt::CksumLineMake(dir, name));
            if (name == "zImage" && wrongKernel) {
                lines.at(name).crc = "1";
            }
            list.push_back(lines.at(name));
        }
        lines.emplace("rd.gz", vxt::CksumLineMake(*work_ / "boot", "rd.gz"));
        list.push_back(lines.at("rd.gz"));
        vxt::CksumListWrite(dir, list, true);
        return lines;
    }

    // An eMMC model with its boot partition, a system partition, two volumes, the first run's
    // patch and the later patches, and the "/bin/cp" stand-in (the real one kept aside).
    void Prepare(vxt::Appliance &app)
    {
        vxt::InstallRelease(app);
        app.SetCapability("support_emmc_boot", "yes");
        app.SetCapability("supportraid", "no");
        app.SetCapability("support_dual_head", "no");
        app.AddVolume("/volume1");
        app.AddVolume("/volume2");
        app.AddBlockDevice(Copy(bootImage_, "boot"), "sda4");
        app.AddBlockDevice(Copy(sysImage_, "sys"), "sda1");
        app.InstallProgram(VXT_CKSUM_STANDIN, "/usr/bin/cksum");
        app.InstallProgram(VXT_SFDISK_STANDIN, "/sbin/sfdisk");
        app.MakeDir(vxt::kSfdiskStandinDir);
        app.WriteFile(std::string(vxt::kSfdiskStandinDir) + "/sda-1",
                      vxt::SfdiskRow("/dev/sda1", 2048, 4980480, "fd", "Linux raid autodetect"));
        app.WriteFile(std::string(vxt::kSfdiskStandinDir) + "/sda-3",
                      vxt::SfdiskRow("/dev/sda3", 9176832, 1000000, "fd", "Linux raid autodetect"));
        app.InstallProgram("/bin/cp", "/usr/lib/vxt-cp.real");
        app.InstallProgram(VXT_CP_STANDIN, "/bin/cp");
        app.MakeDir(vxt::kCpStandinDir);
        if (flash_) {
            flash_->Restore(snapshot_);
            for (int d = 0; d < flash_->DeviceCount(); ++d) {
                app.Bind(flash_->Device(d), "/dev/mtd" + std::to_string(d));
            }
        }

        Install(app, *work_ / "first", kFirst);
        Install(app, *work_ / "later", kLater);
        Install(app, *work_ / "later", kOther);
        Install(app, *work_ / "noflash", kNoFlash);
    }

    // The next run's program path and arguments.
    static std::string NextCommand(Next next)
    {
        switch (next) {
        case Next::NoFlashUpdate: return std::string("(exec -a ") + kNoFlash + "/updater \"$u\")";
        case Next::SmallUpdate: return std::string("(exec -a ") + kLater + "/updater \"$u\" -r /volume1)";
        case Next::GroupUpdate: return std::string("(exec -a ") + kLater + "/updater \"$u\" -g)";
        case Next::OtherVolume: return std::string("(exec -a ") + kOther + "/updater \"$u\" -v /volume2)";
        }
        return "false";
    }

    // The first run, cut inside its copy number `cut` (0: not cut), the reboot after it (nothing
    // mounted, "/tmp" empty), a look, then each of the next commands with the real "/bin/cp", each
    // followed by a reboot and a look. A look after run N copies the boot partition's files to
    // /tmp/vxt-afterN, and the record and the first run's backup to /tmp/vxt-afterN.state; the
    // exit status and the progress file of run N are kept as /tmp/vxt-rcN and /tmp/vxt-progressN.
    static vxt::RunResult Sequence(vxt::Appliance &app, int cut, const std::vector<std::string> &next,
                                   First first = First::Release)
    {
        std::string script =
            std::string("u=$1; cut=$2; ") +
            "look() { mkdir -p /tmp/vxt-look $1 $1.state && mount -o ro /dev/sda4 /tmp/vxt-look && "
            "{ tar -C /tmp/vxt-look -cf - . | tar -C $1 -xf -; umount /tmp/vxt-look; }; "
            "tar -C / -cf - var/lib/updater volume1/vexab@ckup 2>/dev/null | tar -C $1.state -xf -; }; "
            "reboot() { while umount /tmp/bootmnt 2>/dev/null; do :; done; "
            "while umount /tmpRoot 2>/dev/null; do :; done; "
            "find /tmp -mindepth 1 -maxdepth 1 ! -name 'vxt-*' -exec rm -rf {} +; }; "
            "ran() { echo $? > /tmp/vxt-rc$1; cat /tmp/update.progress > /tmp/vxt-progress$1; reboot; "
            "look /tmp/vxt-after$1; }; "
            "[ \"$cut\" -gt 0 ] && echo $cut > " + std::string(vxt::kCpStandinDir) + "/cut-at; "
            "(exec -a " + std::string(kFirst) + "/updater \"$u\"" + (first == First::GroupUpdate ? " -g" : "") +
            "); ran 1; "
            "rm -f " + std::string(vxt::kCpStandinDir) + "/cut-at; mv -f /usr/lib/vxt-cp.real /bin/cp; ";
        for (size_t i = 0; i < next.size(); ++i) {
            script += next[i] + "; ran " + std::to_string(i + 2) + "; ";
        }
        return app.Run({"/bin/bash", "-c", script, "run", VXT_UPDATER_BINARY, std::to_string(cut)});
    }

    static vxt::RunResult Sequence(vxt::Appliance &app, int cut, Next next, First first = First::Release)
    {
        return Sequence(app, cut, std::vector<std::string>{NextCommand(next)}, first);
    }

    static int Status(const vxt::Appliance &app, const std::string &file)
    {
        return std::atoi(app.ReadFile(file).c_str());
    }

    // The set the next run leaves when it completes its boot-partition step.
    const Files &Expected(Next next) const
    {
        switch (next) {
        case Next::NoFlashUpdate: return before_;
        case Next::SmallUpdate: return installed_;
        default: return installedWithList_;
        }
    }

    // The status of a next run that completes: a run writing the flash stops at the flash
    // directory where the flash cannot be reached.
    int Completed(Next next) const { return flash_ || next == Next::NoFlashUpdate ? 0 : 18; }

    // The files the next run's install writes: the later release's images and, unless it keeps
    // the partition's list, the list.
    static std::set<std::string> Writes(Next next)
    {
        switch (next) {
        case Next::NoFlashUpdate: return {};
        case Next::SmallUpdate: return {"zImage", "rd.bin"};
        default: return {"zImage", "rd.bin", "checksum.vexa"};
        }
    }

    // Whether a next run can finish what a first run without a backup left: every file the
    // partition held before the first run either still reads so or is written anew by the next
    // run (a file the first run brought goes again).
    bool FinishableWithoutBackup(const Files &cut, Next next) const
    {
        const auto writes = Writes(next);
        for (const auto &[name, content] : before_) {
            const auto now = cut.find(name);
            if ((now == cut.end() || now->second != content) && !writes.contains(name)) {
                return false;
            }
        }
        return true;
    }

    // What every sequence must leave: after the cut, the record (and the backup the first run
    // took) while the partition holds neither the set before the first run nor the first run's
    // set; after the next run, no temporary of a restore, and either the set before the first run
    // or the set the next run installs with its status, or, where no backup can finish what the
    // first run left, 16 with the partition as the cut left it and the record kept. The status
    // the next run must end with.
    int ExpectSequence(const vxt::Appliance &app, Next next, First first = First::Release)
    {
        const Files cut = ReadTree(app.UpperPath("/tmp/vxt-after1"));
        const bool recorded = app.Exists(std::string("/tmp/vxt-after1.state") + kRecord);
        if (cut != before_) {
            EXPECT_TRUE(recorded) << "the partition is torn without a record: " << Names(cut);
            if (first == First::Release) {
                EXPECT_FALSE(ReadTree(app.UpperPath(std::string("/tmp/vxt-after1.state") + kBackup)).empty());
            }
        }
        const Files after = ReadTree(app.UpperPath("/tmp/vxt-after2"));
        for (const auto &[name, content] : after) {
            EXPECT_FALSE(name.starts_with(".") && name.ends_with(".restore")) << name << " is left";
        }
        const int status = Status(app, "/tmp/vxt-rc2");
        if (first == First::GroupUpdate && !FinishableWithoutBackup(cut, next)) {
            EXPECT_EQ(status, 16);
            EXPECT_TRUE(after == cut) << "the partition was changed: " << Differing(after, cut);
            EXPECT_TRUE(app.Exists(std::string("/tmp/vxt-after2.state") + kRecord))
                << "the record went while the partition holds neither set";
            return 16;
        }
        EXPECT_EQ(status, Completed(next));
        EXPECT_TRUE(after == Expected(next)) << "after the next run: " << Names(after)
                                             << "\ndiffering from the expected set: " << Differing(after, Expected(next));
        EXPECT_FALSE(app.Exists(std::string("/tmp/vxt-after2.state") + kRecord)) << "the record was not removed";
        return Completed(next);
    }

    std::unique_ptr<vxt::TempDir> work_;
    std::unique_ptr<vxt::FlashEmulator> flash_;
    vxt::FlashEmulator::Snapshot snapshot_;
    fs::path bootImage_;
    fs::path sysImage_;
    int copies_ = 0;
    std::string zImage0_, rdGz0_, vendor0_, laterZImage_, laterRdBin_;
    Files before_, installed_, installedWithList_;
};

// The copies of an uncut first run, one line each ("SOURCE TARGET"), as the stand-in saw them.
std::vector<std::string> Copies(const vxt::Appliance &app)
{
    std::vector<std::string> copies;
    std::istringstream in(app.ReadFile(std::string(vxt::kCpStandinDir) + "/calls"));
    for (std::string line; std::getline(in, line);) {
        copies.push_back(line);
    }
    return copies;
}

// The cases, each a cut inside one copy of the first run and one kind of next run.
TEST_F(BootPartitionCut, InterruptedUpdateIsFinishedBeforeTheNextRunReportsAnything)
{
    struct Row {
        const char *name;
        First first;
        const char *copy;   // the first run's copy that is cut, by the start of its line
        Next next;
        std::vector<std::string> syslog;
    };
    const Row rows[] = {
        {"the install's ramdisk half written, then a patch without flash update", First::Release,
         "-f -- rd.bin /tmp/bootmnt", Next::NoFlashUpdate,
         {"an earlier update of [/tmp/bootmnt] was interrupted while it was not a complete set: finishing it from "
          "/volume1/vexab@ckup",
          "Removing file [/tmp/bootmnt/rd.bin], result[0]",
          "the interrupted update of [/tmp/bootmnt] is finished", "==== Skip flash update ===="}},
        {"the restore's kernel half written, then a patch without flash update", First::Release,
         "-f -- /proc/self/fd/3/zImage /tmp/bootmnt/.zImage.restore", Next::NoFlashUpdate,
         {"finishing it from /volume1/vexab@ckup", "Copying file [/volume1/vexab@ckup/zImage] as [/tmp/bootmnt/zImage]",
          "the interrupted update of [/tmp/bootmnt] is finished", "==== Skip flash update ===="}},
        {"the install's last image half written, then a group update", First::Release, "-f -- vendor /tmp/bootmnt",
         Next::GroupUpdate,
         {"finishing it from /volume1/vexab@ckup", "Copying file [/volume1/vexab@ckup/vendor] as [/tmp/bootmnt/vendor]",
          "the interrupted update of [/tmp/bootmnt] is finished", "file [/tmp/bootmnt/zImage] process done."}},
        // A group update takes no backup: its record alone tells the next run that the kernel it
        // wrote is not the one before it, which no run without images of its own can put back.
        {"a group update's ramdisk half written, then a patch without flash update", First::GroupUpdate,
         "-f -- rd.bin /tmp/bootmnt", Next::NoFlashUpdate,
         {"finishing it from /tmp/vexab@ckup",
          "no backup in /tmp/vexab@ckup of [zImage], which do not read as before the update, [/tmp/bootmnt] left as "
          "it is",
          "fail to finish the interrupted update of the boot partition [/dev/sda4]"}},
        {"a group update's ramdisk half written, then a group update of a later release", First::GroupUpdate,
         "-f -- rd.bin /tmp/bootmnt", Next::GroupUpdate,
         {"finishing it from /tmp/vexab@ckup", "[/tmp/bootmnt/zImage] has no backup, the install writes it anew",
          "Removing file [/tmp/bootmnt/rd.bin], result[0]",
          "the interrupted update of [/tmp/bootmnt] is finished: it holds the set backed up in /tmp/vexab@ckup, but for "
          "the files this run writes anew",
          "file [/tmp/bootmnt/zImage] process done."}},
    };
    std::map<First, std::vector<std::string>> copies;
    for (const First first : {First::Release, First::GroupUpdate}) {
        vxt::Appliance app;
        Prepare(app);
        ASSERT_EQ(Sequence(app, 0, Next::NoFlashUpdate, first).status, 0);
        ASSERT_EQ(Status(app, "/tmp/vxt-rc1"), 21) << "the first run's images do not fail their verification";
        copies[first] = Copies(app);
    }
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        int cut = 0;
        for (size_t i = 0; i < copies[row.first].size() && cut == 0; ++i) {
            cut = copies[row.first][i].starts_with(row.copy) ? static_cast<int>(i) + 1 : 0;
        }
        ASSERT_GT(cut, 0) << "no copy " << row.copy;
        vxt::Appliance app;
        Prepare(app);
        ASSERT_EQ(Sequence(app, cut, row.next, row.first).status, 0);
        ASSERT_EQ(Status(app, "/tmp/vxt-rc1"), 137) << "the first run is not cut";
        const int status = ExpectSequence(app, row.next, row.first);
        const std::string progress = status == 0 ? "R:0:" : "P:-" + std::to_string(status) + ":";
        EXPECT_TRUE(app.ReadFile("/tmp/vxt-progress2").starts_with(progress)) << app.ReadFile("/tmp/vxt-progress2");
        const auto lines = app.SyslogLines();
        size_t at = 0;
        for (const std::string &wanted : row.syslog) {
            while (at < lines.size() && lines[at].find(wanted) == std::string::npos) {
                ++at;
            }
            EXPECT_LT(at, lines.size()) << "no line, in its order: " << wanted;
        }
    }
}

// The backup of an install cut inside its ramdisk's copy is gone (its volume replaced). A run that
// writes no images cannot put the kernel back: it ends with 16, writes nothing and keeps the record.
// A later release that writes a kernel itself then goes on: the ramdisk the first run brought is
// removed, its own images go in and verify, and the record goes.
TEST_F(BootPartitionCut, BackupGoneLeavesTheTornPartitionToARunThatRewritesIt)
{
    std::vector<std::string> copies;
    {
        vxt::Appliance app;
        Prepare(app);
        ASSERT_EQ(Sequence(app, 0, Next::NoFlashUpdate).status, 0);
        copies = Copies(app);
    }
    int cut = 0;
    for (size_t i = 0; i < copies.size() && cut == 0; ++i) {
        cut = copies[i].starts_with("-f -- rd.bin /tmp/bootmnt") ? static_cast<int>(i) + 1 : 0;
    }
    ASSERT_GT(cut, 0);
    vxt::Appliance app;
    Prepare(app);
    ASSERT_EQ(Sequence(app, cut, {"rm -rf /volume1/vexab@ckup; " + NextCommand(Next::NoFlashUpdate),
                                  NextCommand(Next::GroupUpdate)})
                  .status,
              0);
    ASSERT_EQ(Status(app, "/tmp/vxt-rc1"), 137) << "the first run is not cut";
    const Files torn = ReadTree(app.UpperPath("/tmp/vxt-after1"));

    EXPECT_EQ(Status(app, "/tmp/vxt-rc2"), 16);
    EXPECT_TRUE(app.ReadFile("/tmp/vxt-progress2").starts_with("P:-16:")) << app.ReadFile("/tmp/vxt-progress2");
    EXPECT_TRUE(ReadTree(app.UpperPath("/tmp/vxt-after2")) == torn) << "the partition was changed";
    EXPECT_TRUE(app.Exists(std::string("/tmp/vxt-after2.state") + kRecord)) << "the record went";
    const auto lines = app.SyslogLines();
    EXPECT_TRUE(vxt::AnyLineHas(lines, "no backup in /volume1/vexab@ckup of [zImage], which do not read as before "
                                       "the update, [/tmp/bootmnt] left as it is"));
    EXPECT_TRUE(vxt::AnyLineHas(lines, "fail to finish the interrupted update of the boot partition [/dev/sda4]"));

    EXPECT_EQ(Status(app, "/tmp/vxt-rc3"), Completed(Next::GroupUpdate));
    const Files after = ReadTree(app.UpperPath("/tmp/vxt-after3"));
    EXPECT_TRUE(after == installedWithList_) << "differing from the set installed: " << Differing(after, installedWithList_);
    EXPECT_FALSE(app.Exists(std::string("/tmp/vxt-after3.state") + kRecord)) << "the record was not removed";
}

class BootPartitionCutSweep : public BootPartitionCut,
                              public ::testing::WithParamInterface<std::tuple<First, Next, int>> {};

// Every copy of the first run (its backup, its install and its restore; a group update's install
// alone) is cut in turn.
TEST_P(BootPartitionCutSweep, EveryCopyCutThenTheNextRun)
{
    const First first = std::get<0>(GetParam());
    const Next next = std::get<1>(GetParam());
    const int slice = std::get<2>(GetParam());
    int copies = 0;
    {
        vxt::Appliance app;
        Prepare(app);
        ASSERT_EQ(Sequence(app, 0, next, first).status, 0);
        ASSERT_EQ(Status(app, "/tmp/vxt-rc1"), 21) << "the first run's images do not fail their verification";
        ExpectSequence(app, next, first);
        copies = static_cast<int>(Copies(app).size());
        // A group update copies its three images and the list, and nothing back.
        if (first == First::GroupUpdate) {
            ASSERT_EQ(copies, 4) << app.ReadFile(std::string(vxt::kCpStandinDir) + "/calls");
        } else {
            ASSERT_GE(copies, 8) << app.ReadFile(std::string(vxt::kCpStandinDir) + "/calls");
        }
    }
    int tried = 0;
    for (int cut = 1 + slice; cut <= copies; cut += kSlices) {
        SCOPED_TRACE("first run cut inside its copy " + std::to_string(cut) + " of " + std::to_string(copies));
        ++tried;
        vxt::Appliance app;
        Prepare(app);
        ASSERT_EQ(Sequence(app, cut, next, first).status, 0);
        ASSERT_EQ(Status(app, "/tmp/vxt-rc1"), 137) << "the first run is not cut";
        ExpectSequence(app, next, first);
        if (HasFailure()) {
            break;  // the appliance of the first failing point is kept for a look
        }
    }
    EXPECT_GT(tried, 0);
}

std::string SweepName(const ::testing::TestParamInfo<std::tuple<First, Next, int>> &info)
{
    return std::string(NextName(std::get<1>(info.param))) + "_slice" + std::to_string(std::get<2>(info.param));
}

const auto kNextRuns = ::testing::Values(Next::NoFlashUpdate, Next::SmallUpdate, Next::GroupUpdate, Next::OtherVolume);

INSTANTIATE_TEST_SUITE_P(NextRun, BootPartitionCutSweep,
                         ::testing::Combine(::testing::Values(First::Release), kNextRuns, ::testing::Range(0, kSlices)),
                         SweepName);

INSTANTIATE_TEST_SUITE_P(AfterAGroupUpdate, BootPartitionCutSweep,
                         ::testing::Combine(::testing::Values(First::GroupUpdate), kNextRuns,
                                            ::testing::Range(0, kSlices)),
                         SweepName);

}  // namespace
