// A demonstration upgrade: the real updater installs a patch on a throwaway appliance whose NOR
// flash is emulated behind /dev/mtd0..5, then shows what the appliance would see: exit status,
// every progress value in the order written, the message file, update log, system log, the
// rewritten flash and FIS directory, the files placed on the upgrade volume and the recover patch
// checked with "updater -a".
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vxtesting/appliance.h"
#include "vxtesting/cksum_list.h"
#include "vxtesting/flash.h"
#include "vxtesting/recording_file.h"
#include "vxtesting/sfdisk_standin.h"

namespace fs = std::filesystem;

namespace {

// Patch directory inside the appliance, below the upgrade volume /volume1 that PrepareAppliance
// adds. PreparePatch copies every host file of the patch here.
constexpr char kPatchDir[] = "/volume1/upd@te";

std::string Bytes(const std::vector<uint8_t> &v)
{
    return std::string(v.begin(), v.end());
}

void WriteHost(const fs::path &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary);
    out << content;
    // One check covers both opening and writing, since a stream that failed at either step is
    // false after the write. The error is thrown so main reports it.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

void Section(const char *title)
{
    std::printf("\n== %s ==\n", title);
}

// The patch is built in a host directory, then copied into the appliance's patch directory.
void PreparePatch(vxt::Appliance &app, const fs::path &patch, const std::vector<uint8_t> &zImage)
{
    fs::create_directories(patch / "packages");
    // The text carries every key the patch version reader requires, and its unique matches the
    // appliance's capability. 6 and 2 give version code 602 against the installed 601, and build
    // 7300 is non-zero, so the patch passes the release check.
    WriteHost(patch / "VERSION",
              "unique=\"vexa_armada_x18\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
              "productversion=\"6.2\"\nbuildnumber=\"7300\"\nextractsize=\"400\"\npackageextractsize=\"10\"\n"
              "indexdbextractsize=\"10\"\nvexahdpackimgextractsize=\"10\"\n");
    WriteHost(patch / "zImage", Bytes(zImage));
    WriteHost(patch / "rd.bin", Bytes(vxt::FlashEmulator::RandomBytes(20000, 2)));
    WriteHost(patch / "updater", Bytes(vxt::FlashEmulator::RandomBytes(9000, 3)));
    WriteHost(patch / "indexdb.txz", Bytes(vxt::FlashEmulator::RandomBytes(700, 4)));
    WriteHost(patch / "vexahdpack_img.txz", Bytes(vxt::FlashEmulator::RandomBytes(800, 5)));
    WriteHost(patch / "packages/a.spk", Bytes(vxt::FlashEmulator::RandomBytes(900, 6)));
    std::string root;
    // The root archive is text lines appended until it reaches 200000 bytes, then compressed by
    // the host's xz into hda1.tgz. The uncompressed file is removed so it is neither checksummed
    // nor copied.
    for (int i = 0; root.size() < 200000; ++i) {
        root += "usr/lib/file" + std::to_string(i) + "\n";
    }
    WriteHost(patch / "hda1.raw", root);
    const std::string xz = "/usr/bin/xz -z -c -T1 '" + (patch / "hda1.raw").string() + "' > '" +
                           (patch / "hda1.tgz").string() + "'";
    if (std::system(xz.c_str()) != 0) {
        throw std::runtime_error("xz could not compress the root archive");
    }
    fs::remove(patch / "hda1.raw");

    std::vector<vxt::CksumLine> lines;
    // The checksum list covers these eight files, each line made from the host copy, so it is
    // written after hda1.tgz exists and before the copy below.
    for (const char *name : {"VERSION", "zImage", "rd.bin", "updater", "hda1.tgz", "indexdb.txz",
                             "vexahdpack_img.txz", "packages/a.spk"}) {
        lines.push_back(vxt::CksumLineMake(patch, name));
    }
    vxt::CksumListWrite(patch, lines, true);

    // recursive_directory_iterator yields a directory before its contents, so packages is made in
    // the appliance before packages/a.spk is written into it.
    for (const auto &entry : fs::recursive_directory_iterator(patch)) {
        const std::string rel = fs::relative(entry.path(), patch).string();
        if (entry.is_directory()) {
            app.MakeDir(std::string(kPatchDir) + "/" + rel);
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            app.WriteFile(std::string(kPatchDir) + "/" + rel, content.str());
        }
    }
}

// An installed 6.1-7200 system on a model without RAID or eMMC boot, with its flash, its system
// partition "/dev/sda1" and the upgrade volume "/volume1".
void PrepareAppliance(vxt::Appliance &app, vxt::FlashEmulator &flash, const fs::path &work)
{
    // Version 6.1 build 7200 under the keys the system version reader requires, so the run sees an
    // upgrade from 601 to 602.
    app.SetVersionFile("/etc.defaults/VERSION", {{"majorversion", "6"},
                                                 {"minorversion", "1"},
                                                 {"buildphase", "0"},
                                                 {"productversion", "6.1"},
                                                 {"buildnumber", "7200"}});
    // unique must equal the patch's unique value; the two "no" answers make the model one without
    // RAID or eMMC boot.
    app.SetCapability("unique", "vexa_armada_x18");
    app.SetCapability("support_emmc_boot", "no");
    app.SetCapability("supportraid", "no");
    app.AddVolume("/volume1", "64M");
    app.InstallProgram(VXT_CKSUM_STANDIN, "/usr/bin/cksum");
    app.InstallProgram(VXT_SFDISK_STANDIN, "/sbin/sfdisk");
    app.MakeDir(vxt::kSfdiskStandinDir);
    app.WriteFile(std::string(vxt::kSfdiskStandinDir) + "/sda-1",
                  vxt::SfdiskRow("/dev/sda1", 2048, 4980480, "fd", "Linux raid autodetect"));
    app.WriteFile(std::string(vxt::kSfdiskStandinDir) + "/sda-3",
                  vxt::SfdiskRow("/dev/sda3", 9176832, 1000000, "fd", "Linux raid autodetect"));
    const fs::path sys = work / "sys";
    fs::create_directories(sys / ".vexa");
    // sda1 is an ext4 image built from a host directory holding an empty .vexa, where the recover
    // check later lists .vexa/patch.
    app.AddBlockDevice(vxt::Appliance::MakeExtImage("ext4", "32M", sys), "sda1");
    // Emulated device d appears as /dev/mtd<d>, so ShowFlash can use the same index for device and
    // partition.
    for (int d = 0; d < flash.DeviceCount(); ++d) {
        app.Bind(flash.Device(d), "/dev/mtd" + std::to_string(d));
    }
    // The kernel grants and releases the MTD driver's buffer.
    app.SetSyscall405("ok");
}

void ShowFlash(const vxt::FlashEmulator &flash, const std::vector<uint8_t> &before,
               const std::vector<vxt::FlashDirEntry> &dirBefore)
{
    const auto after = flash.Image();
    const auto dir = flash.Directory();
    for (int d = 0; d < flash.DeviceCount(); ++d) {
        const auto &p = flash.Layout().partitions[static_cast<size_t>(d)];
        const uint32_t from = p.offset;
        size_t changed = 0;
        // Counts bytes that differ between the snapshots within the partition, bounded by the
        // current image's size.
        for (uint32_t i = 0; i < p.size && from + i < after.size(); ++i) {
            changed += after[from + i] != before[from + i];
        }
        std::printf("/dev/mtd%d %-15s %7zu bytes changed", d, p.name.c_str(), changed);
        // Directory entries are paired by position. A data length change is reported only for the
        // entry at the same index in both snapshots whose name is this partition's.
        for (size_t i = 0; i < dir.size() && i < dirBefore.size(); ++i) {
            if (dir[i].name == p.name && dir[i].dataLength != dirBefore[i].dataLength) {
                std::printf("; FIS data length 0x%08X -> 0x%08X", dirBefore[i].dataLength, dir[i].dataLength);
            }
        }
        std::printf("\n");
    }
}

// The progress lines as the run wrote them, one row per phase letter with its values in order; a
// value written again at once is shown once.
void ShowProgress(const vxt::RecordingFile &progress)
{
    std::printf("(A set-up and analysis, P flash update, C post-action, R completed, S completed with -s)\n");
    const auto writes = progress.Writes();
    std::string last;
    char letter = 0;
    for (const vxt::RecordedWrite &w : writes) {
        // Only consecutive repeats are dropped. Writes "A:1", "A:1", "A:3", "P:10" print "A: 1 3"
        // then "P: 10", and a letter that returns after another phase starts a new row.
        if (w.bytes == last) {
            continue;
        }
        last = w.bytes;
        char text[32] = {};
        // Copying into 32 bytes cuts longer writes. The value is the text between the first colon
        // and the next one, or the end when there is no second colon.
        std::snprintf(text, sizeof text, "%s", w.bytes.c_str());
        const char *value = std::strchr(text, ':');
        if (value == nullptr) {
            std::printf("\n(unexpected line [%s])", w.bytes.c_str());
            continue;
        }
        std::string number(value + 1);
        number = number.substr(0, number.find(':'));
        if (text[0] != letter) {
            letter = text[0];
            // The first row gets no leading newline; every later change of letter ends the
            // previous row.
            std::printf("%s%c: %s", &w == &writes.front() ? "" : "\n", letter, number.c_str());
        } else {
            std::printf(" %s", number.c_str());
        }
    }
    std::printf("\n(%zu writes in all, each from the file's first byte; the file now holds [%s])\n", writes.size(),
                progress.Content().c_str());
}

int Demo()
{
    char templ[] = "/tmp/demo-upgrade.XXXXXX";
    if (mkdtemp(templ) == nullptr) {
        std::perror("demo-upgrade: mkdtemp");
        return 1;
    }
    const fs::path work = templ;

    vxt::FlashEmulator flash;
    // Partitions 0 to 4 get random content of their data length, each with a different second
    // argument, so ShowFlash can tell rewritten bytes from untouched ones. The snapshots below are
    // taken before the run.
    for (int d = 0; d < 5; ++d) {
        flash.SetPartitionContent(d, vxt::FlashEmulator::RandomBytes(flash.Layout().partitions[d].dataLength, 900 + d));
    }
    const auto flashBefore = flash.Image();
    const auto dirBefore = flash.Directory();
    // The new kernel image, checked byte for byte against the zImage partition after the run.
    const auto zImage = vxt::FlashEmulator::RandomBytes(0x150000 + 17, 77);

    vxt::Appliance app;
    PrepareAppliance(app, flash, work);
    PreparePatch(app, work / "patch", zImage);

    // Records each write of the progress file, which the updater rewrites in place.
    vxt::RecordingFile progress;
    // Bound before the run so every write the updater makes to its progress file is recorded,
    // including rewrites in place.
    app.Bind(progress.Path(), "/tmp/update.progress");

    Section("demonstration upgrade");
    std::printf("Installed system 6.1-7200, patch 6.2-7300 in %s; running %s\n", kPatchDir, VXT_UPDATER_BINARY);
    // An empty argument list runs the updater with no options against the prepared appliance.
    const vxt::RunResult r = app.RunUpdater({});

    Section("exit status");
    std::printf("%d\n", r.status);
    Section("/tmp/update.progress, every value in the order written");
    ShowProgress(progress);
    Section("/tmp/update.message");
    if (app.Exists("/tmp/update.message")) {
        std::printf("%s", app.ReadFile("/tmp/update.message").c_str());
    } else {
        std::printf("not written: a completed run leaves it as it was (only some refusals and failures, with results 16, 20 and 23, write it)\n");
    }
    Section("/var/log/vexaupdate.log");
    std::printf("%s", app.ReadFile("/var/log/vexaupdate.log").c_str());
    Section("system log");
    for (const std::string &line : r.syslog) {
        std::printf("%s\n", line.c_str());
    }
    Section("flash");
    ShowFlash(flash, flashBefore, dirBefore);
    const auto kernel = flash.PartitionBytes(flash.DeviceOf("zImage"));
    // The partition may be larger than the image; only its first zImage.size() bytes must match.
    const bool kernelWritten = kernel.size() >= zImage.size() && std::equal(zImage.begin(), zImage.end(), kernel.begin());
    std::printf("zImage partition holds the new kernel: %s\n", kernelWritten ? "yes" : "no");
    Section("upgrade volume /volume1");
    for (const char *name : {"VexaUpgrade.tar", "VexaUpgrade.tar.gz", "checksum.vexa", "VexaUpgradePackages",
                             "VexaUpgradeIndexdb.txz", "VexaUpgradeVexahdpackImg.txz", "upd@te/b@ckup"}) {
        std::printf("%-30s %s\n", name, app.Exists(std::string("/volume1/") + name) ? "present" : "absent");
    }
    Section("recover patch on /dev/sda1, checked with updater -a");
    // $0 is the updater path passed after the script. Its status is kept in rc so the unmount does
    // not replace it, and ls shows the recover patch before the check.
    const vxt::RunResult check = app.Run({"/bin/sh", "-c",
                                          "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot && ls /tmpRoot/.vexa/patch; \"$0\" -a /tmpRoot; rc=$?; "
                                          "umount /tmpRoot; exit $rc",
                                          VXT_UPDATER_BINARY});
    std::printf("%supdater -a exit status: %d\n", check.out.c_str(), check.status);

    fs::remove_all(work);
    // Success needs all three: the upgrade exited 0, the kernel was written, and updater -a
    // accepted the recover patch.
    const bool ok = r.status == 0 && kernelWritten && check.status == 0;
    std::printf("\nDemonstration %s.\n", ok ? "completed: the appliance was upgraded" : "FAILED");
    return ok ? 0 : 1;
}

}  // namespace

int main()
{
    // Without root the sandbox cannot be built, so the program exits 77, the status automake-style
    // test harnesses read as a skipped test, rather than 1.
    if (geteuid() != 0) {
        std::fprintf(stderr, "demo-upgrade: needs root (the appliance sandbox uses mount namespaces, overlayfs and loop devices)\n");
        return 77;
    }
    // Any exception from preparation or the run, such as a failed host write or xz, ends with
    // status 1 after its message.
    try {
        return Demo();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "demo-upgrade: %s\n", e.what());
        return 1;
    }
}
