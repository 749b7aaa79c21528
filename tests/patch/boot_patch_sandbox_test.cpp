// The eMMC boot-partition patch inside the appliance sandbox: a real ext2 image on "/dev/sda4"
// mounted on "/tmp/bootmnt", the upgrade volume "/volume1" as tmpfs, the patch directory
// "/volume1/upd@te" as working directory, and the cksum stand-in at "/usr/bin/cksum".
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "boot_patch.h"
#include "updt/state.h"
#include "vxtesting/appliance.h"
#include "vxtesting/cksum_list.h"
#include "vxtesting/cp_standin.h"
#include "sweep_slice.h"

namespace fs = std::filesystem;

namespace {

constexpr char kMount[] = "/tmp/bootmnt";
constexpr char kVolume[] = "/volume1";
constexpr char kPatchDir[] = "/volume1/upd@te";
constexpr char kBackupDir[] = "/volume1/vexab@ckup";
// The record of an update that may leave the boot partition incomplete.
constexpr char kRecord[] = "/var/lib/updater/interrupted-boot";

std::string Random(size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(size, '\0');
    // Four bytes of each draw: images of several megabytes are made for some cases.
    uint32_t word = 0;
    for (size_t i = 0; i < size; ++i) {
        if (i % 4 == 0)
            word = static_cast<uint32_t>(gen());
        s[i] = static_cast<char>(word & 0xFF);
        word >>= 8;
    }
    return s;
}

void Write(const fs::path &path, const std::string &content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string Read(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "<missing>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lines logged from now on.
class LogMark {
public:
    LogMark() : start_(vxt::SandboxSyslogLines().size()) {}
    std::vector<std::string> Lines() const
    {
        auto all = vxt::SandboxSyslogLines();
        return {all.begin() + static_cast<long>(std::min(start_, all.size())), all.end()};
    }
    bool Has(const std::string &text) const
    {
        const auto lines = Lines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.find(text) != std::string::npos; });
    }

private:
    size_t start_;
};

// An ext2 image of partitionSize holding `files`. The cases start from a few such partitions,
// hundreds of times: each is made once per program, and a case works on a copy of it.
const fs::path &TemplateImage(const std::map<std::string, std::string> &files, const std::string &partitionSize)
{
    // Keyed by the whole contents: a look-up compares them, which costs no more than hashing
    // them would, and two different sets can never share an image.
    using Key = std::pair<std::string, std::map<std::string, std::string>>;
    static std::map<Key, fs::path> images;
    Key key{partitionSize, files};
    if (const auto known = images.find(key); known != images.end())
        return known->second;
    char templ[] = "/tmp/bootcontent.XXXXXX";
    if (mkdtemp(templ) == nullptr)
        throw std::runtime_error("mkdtemp");
    for (const auto &[name, data] : files)
        Write(fs::path(templ) / name, data);
    const fs::path image = vxt::Appliance::MakeExtImage("ext2", partitionSize, templ);
    fs::remove_all(templ);
    return images.emplace(std::move(key), image).first->second;
}

// Copies the image from over the file to, its holes left holes: an image is mostly unused.
void CopySparse(const fs::path &from, const fs::path &to)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open(to.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    struct stat st{};
    bool ok = in >= 0 && out >= 0 && fstat(in, &st) == 0 && ftruncate(out, st.st_size) == 0;
    std::vector<char> buffer(1 << 16);
    for (off_t data = 0; ok && (data = lseek(in, data, SEEK_DATA)) >= 0;) {
        const off_t hole = lseek(in, data, SEEK_HOLE);
        ok = hole > data;
        for (off_t at = data; ok && at < hole;) {
            const ssize_t n = pread(in, buffer.data(), static_cast<size_t>(std::min<off_t>(hole - at, 1 << 16)), at);
            ok = n > 0 && pwrite(out, buffer.data(), static_cast<size_t>(n), at) == n;
            at += n;
        }
        data = hole;
    }
    // lseek ends the walk with ENXIO past the last data.
    ok = ok && errno == ENXIO;
    if (in >= 0)
        close(in);
    if (out >= 0 && close(out) != 0)
        ok = false;
    if (!ok)
        throw std::runtime_error("copy of " + from.string() + " to " + to.string() + " failed");
}

// An ext2 image holding `files`, attached to a loop device seen as "/dev/sda4" and mounted on
// "/tmp/bootmnt"; a tmpfs upgrade volume on "/volume1" with an empty patch directory.
class BootPartition {
public:
    BootPartition(const std::map<std::string, std::string> &files, const char *partitionSize = "8M",
                  const char *volumeSize = "64M")
    {
        char templ[] = "/tmp/bootimage.XXXXXX";
        const int fd = mkstemp(templ);
        if (fd < 0)
            throw std::runtime_error("mkstemp");
        close(fd);
        image_ = templ;
        CopySparse(TemplateImage(files, partitionSize), image_);

        const int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        const int img = open(image_.c_str(), O_RDWR | O_CLOEXEC);
        if (ctl < 0 || img < 0)
            throw std::runtime_error("open loop-control or image");
        for (int attempt = 0; loop_ < 0 && attempt < 32; ++attempt) {
            const int n = ioctl(ctl, LOOP_CTL_GET_FREE);
            unlink("/dev/sda4");
            if (n < 0 || mknod("/dev/sda4", S_IFBLK | 0660, makedev(LOOP_MAJOR, n)) != 0)
                throw std::runtime_error("LOOP_CTL_GET_FREE or mknod /dev/sda4");
            const int fd = open("/dev/sda4", O_RDWR | O_CLOEXEC);
            if (fd < 0)
                throw std::runtime_error("open /dev/sda4");
            loop_config cfg{};
            cfg.fd = static_cast<unsigned>(img);
            cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
            if (ioctl(fd, LOOP_CONFIGURE, &cfg) == 0)
                loop_ = fd;
            else
                close(fd);   // taken by another process meanwhile: ask again
        }
        close(img);
        close(ctl);
        if (loop_ < 0)
            throw std::runtime_error("LOOP_CONFIGURE /dev/sda4");
        fs::create_directories(kMount);
        if (mount("/dev/sda4", kMount, "ext2", 0, nullptr) != 0)
            throw std::runtime_error("mount /dev/sda4");
        fs::create_directories(kVolume);
        // A volume's top directory: root's, and only root may write it.
        const std::string options = std::string("mode=0755,size=") + volumeSize;
        if (mount("tmpfs", kVolume, "tmpfs", 0, options.c_str()) != 0)
            throw std::runtime_error("mount volume");
        fs::create_directories(kPatchDir);
        if (chdir(kPatchDir) != 0)
            throw std::runtime_error("chdir");

        std::snprintf(gszUpgradeVolume, sizeof gszUpgradeVolume, "%s", kVolume);
        std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", kPatchDir);
        // An earlier case's record stands for another partition.
        fs::remove_all(kRecord);
        gSupportEmmcBoot = 1;
        Write("/etc.defaults/VERSION", "majorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
                                       "buildnumber=\"25556\"\nproductversion=\"6.2\"\n");
        Write("/etc.defaults/vexainfo.conf", "unique=\"vexa_alpine_vx1618+\"\nsupport_emmc_boot=\"yes\"\n");
        Write(fs::path(kPatchDir) / "VERSION",
              "unique=\"vexa_alpine_vx1618+\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
              "buildnumber=\"25600\"\nextractsize=\"1000\"\npackageextractsize=\"10\"\n"
              "indexdbextractsize=\"10\"\nvexahdpackimgextractsize=\"10\"\n");
        vxt::CksumStandinInstall();
    }

    ~BootPartition()
    {
        if (chdir("/") != 0) {
        }
        umount2(kMount, MNT_DETACH);
        umount2(kVolume, MNT_DETACH);
        if (loop_ >= 0)
            close(loop_);
        unlink("/dev/sda4");
        std::error_code ec;
        fs::remove(image_, ec);
    }

    static fs::path Boot(const std::string &name) { return fs::path(kMount) / name; }
    static fs::path Patch(const std::string &name) { return fs::path(kPatchDir) / name; }
    static fs::path Backup(const std::string &name) { return fs::path(kBackupDir) / name; }
    // The partition's image file: what reached the device, without what is only cached.
    const fs::path &Image() const { return image_; }

private:
    fs::path image_;
    int loop_ = -1;
};

struct Table {
    UPDT_PATCH_INFO rows[UPDT_EMMC_PATCH_ROWS];
    Table() { std::memcpy(rows, grgEmmcPatchInfoDefault, sizeof rows); }
};

// Installed images of the boot partition and the new ones of the patch.
const std::string kOldZImage = Random(300 * 1024, 1);
const std::string kOldRdGz = Random(200 * 1024, 2);
const std::string kOldVendor = Random(5 * 1024, 3);
const std::string kNewZImage = Random(310 * 1024 + 7, 4);
const std::string kNewRdBin = Random(220 * 1024 + 3, 5);
const std::string kNewVendor = Random(6 * 1024 + 1, 6);

std::map<std::string, std::string> InstalledImages()
{
    return {{"zImage", kOldZImage}, {"rd.gz", kOldRdGz}, {"vendor", kOldVendor}, {"checksum.vexa", "old list\n"}};
}

void WritePatchImages()
{
    Write(BootPartition::Patch("zImage"), kNewZImage);
    Write(BootPartition::Patch("rd.bin"), kNewRdBin);
    Write(BootPartition::Patch("vendor"), kNewVendor);
}

// The patch's images and a list of them, the ramdisk under "rd.gz"; with verificationFails the
// kernel's line is wrong, so that the verification of the installed images fails.
void WritePatchImagesAndList(bool verificationFails)
{
    WritePatchImages();
    auto kernel = vxt::CksumLineMake(kPatchDir, "zImage");
    if (verificationFails)
        kernel.crc = "1";
    auto ramdisk = vxt::CksumLineMake(kPatchDir, "rd.bin");
    ramdisk.path = "rd.gz";
    vxt::CksumListWrite(kPatchDir, {kernel, ramdisk, vxt::CksumLineMake(kPatchDir, "vendor")}, true);
}

// The patch's list: lines for the new kernel and vendor images, for the ramdisk under the name
// the boot partition keeps it ("rd.gz", the installed copy), and for files the boot partition
// does not take; with the trailer the patch's own list ends with.
std::vector<vxt::CksumLine> WritePatchList(bool withRdGz = true)
{
    Write(BootPartition::Patch("hda1.tgz"), Random(1000, 7));
    std::vector<vxt::CksumLine> lines{vxt::CksumLineMake(kPatchDir, "hda1.tgz"),
                                      vxt::CksumLineMake(kPatchDir, "zImage")};
    if (withRdGz)
        lines.push_back(vxt::CksumLineMake(kMount, "rd.gz"));
    lines.push_back(vxt::CksumLineMake(kPatchDir, "vendor"));
    lines.push_back(vxt::CksumLineMake(kPatchDir, "VERSION"));
    vxt::CksumListWrite(kPatchDir, lines, true);
    return lines;
}

TEST(BootInitPatch, DecidesPerImageFromThePatch)
{
    ASSERT_TRUE(vxt::InSandbox());
    struct Case {
        const char *name;
        std::vector<std::string> patchImages;
        bool vendorInstalled;
        int result;
        std::vector<int> needUpdate;     // per row after the call; -1: left as it was
        const char *logLine;             // expected line, or nullptr
    };
    const Case cases[] = {
        {"all images in the patch", {"zImage", "rd.bin", "vendor"}, true, 0, {1, 1, 1}, nullptr},
        {"no ramdisk: stops at the second row", {"zImage", "vendor"}, true, -1, {1, 0, -1},
         "Lake of rd.bin for upgrade"},
        {"no kernel: stops at the first row", {"rd.bin", "vendor"}, true, -1, {0, -1, -1},
         "Lake of zImage for upgrade"},
        {"no vendor in patch nor partition", {"zImage", "rd.bin"}, false, 0, {1, 1, 0}, nullptr},
        {"no vendor in patch, one installed", {"zImage", "rd.bin"}, true, 0, {1, 1, 0}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto installed = InstalledImages();
        if (!c.vendorInstalled)
            installed.erase("vendor");
        BootPartition boot(installed);
        for (const std::string &name : c.patchImages)
            Write(BootPartition::Patch(name), name == "zImage" ? kNewZImage : name == "rd.bin" ? kNewRdBin : kNewVendor);
        Table t;
        for (auto &row : t.rows) {
            row.fneedupdate = -1;
            row.datalen = 0xDEAD;
        }
        LogMark mark;
        EXPECT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), c.result);
        for (int i = 0; i < UPDT_EMMC_PATCH_ROWS; ++i) {
            EXPECT_EQ(t.rows[i].fneedupdate, c.needUpdate[i]) << "row " << i;
            if (c.needUpdate[i] == -1) {
                EXPECT_EQ(t.rows[i].datalen, 0xDEADU) << "row " << i;
                continue;
            }
            // The allocated size of the patch's image, or of the installed copy of an optional one.
            struct stat st{};
            const fs::path source = c.needUpdate[i] == 1 ? BootPartition::Patch(t.rows[i].file)
                                                         : BootPartition::Boot(t.rows[i].file);
            const uint32_t expected = stat(source.c_str(), &st) == 0 ? static_cast<uint32_t>(st.st_blocks * 512) : 0;
            if (c.needUpdate[i] == 1 || i == 2) {
                EXPECT_EQ(t.rows[i].datalen, expected) << "row " << i;
            }
        }
        if (c.logLine) {
            EXPECT_TRUE(mark.Has(c.logLine)) << c.logLine;
        }
        EXPECT_EQ(t.rows[0].start + t.rows[0].size, 0U);
    }
}

// The temporaries a cut restore left (".NAME.restore") go when the next run finishes that restore,
// before anything is written; files of other names stay. Something at such a name that cannot be
// removed stops the finishing, and the record stays.
TEST(BootPatch, FinishingRemovesWhatACutRestoreLeft)
{
    ASSERT_TRUE(vxt::InSandbox());
    struct Row {
        const char *name;
        bool blocked;   // a directory at a temporary's name
    } const rows[] = {{"temporaries of a cut restore", false}, {"a directory at a temporary's name", true}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        BootPartition boot(InstalledImages());
        WritePatchImagesAndList(false);
        Table t;
        ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        ASSERT_EQ(VEXABootBackupPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        Write(BootPartition::Boot(".zImage.restore"), kNewZImage.substr(0, 1000));
        Write(BootPartition::Boot(".checksum.vexa.restore"), "half a list");
        Write(BootPartition::Boot(".notes"), "kept");
        Write(BootPartition::Boot("zImage.restore"), "kept");
        if (r.blocked)
            fs::create_directory(BootPartition::Boot(".vendor.restore"));
        LogMark mark;
        EXPECT_EQ(VEXABootRestorePending(), 1);
        EXPECT_EQ(VEXABootFinishRestore(t.rows, UPDT_EMMC_PATCH_ROWS, 0), r.blocked ? -1 : 0);
        EXPECT_FALSE(fs::exists(BootPartition::Boot(".zImage.restore")));
        EXPECT_FALSE(fs::exists(BootPartition::Boot(".checksum.vexa.restore")));
        EXPECT_EQ(Read(BootPartition::Boot(".notes")), "kept");
        EXPECT_EQ(Read(BootPartition::Boot("zImage.restore")), "kept");
        EXPECT_TRUE(mark.Has("removed [/tmp/bootmnt/.zImage.restore], left by an interrupted restore"));
        EXPECT_EQ(fs::exists(kRecord), r.blocked);
        EXPECT_EQ(VEXABootRestorePending(), r.blocked ? 1 : 0);
        EXPECT_EQ(Read(BootPartition::Boot("zImage")), kOldZImage);
    }
}

TEST(BootPatch, BackupInstallVerifyReplacesTheImagesAndTheList)
{
    ASSERT_TRUE(vxt::InSandbox());
    BootPartition boot(InstalledImages());
    WritePatchImages();
    const auto lines = WritePatchList();
    // A backup directory left by an earlier run.
    Write(BootPartition::Backup("zImage"), "stale");
    Write(BootPartition::Backup("kept"), "other");

    Table t;
    LogMark mark;
    ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
    ASSERT_EQ(VEXABootBackupPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
    EXPECT_EQ(Read(BootPartition::Backup("zImage")), kOldZImage);
    EXPECT_EQ(Read(BootPartition::Backup("rd.gz")), kOldRdGz);
    EXPECT_EQ(Read(BootPartition::Backup("vendor")), kOldVendor);
    EXPECT_EQ(Read(BootPartition::Backup("kept")), "other");

    ASSERT_EQ(VEXABootInstallPatch(t.rows, UPDT_EMMC_PATCH_ROWS, 0), 0);
    EXPECT_EQ(Read(BootPartition::Boot("zImage")), kNewZImage);
    EXPECT_EQ(Read(BootPartition::Boot("rd.bin")), kNewRdBin);
    EXPECT_EQ(Read(BootPartition::Boot("vendor")), kNewVendor);
    EXPECT_EQ(Read(BootPartition::Boot("rd.gz")), kOldRdGz);
    // Only the lines of the updated rows, in table order, without the trailer.
    EXPECT_EQ(Read(BootPartition::Boot("checksum.vexa")), lines[1].Text() + lines[2].Text() + lines[3].Text());
    // The temporary list is a private file under a fresh name.
    EXPECT_TRUE(mark.Has("checksum generated by [/bin/grep -i rd.gz checksum.vexa >> /tmp/checksum.vexa.tmp."));
    EXPECT_TRUE(mark.Has("file [rd.bin] is being copied to [/tmp/bootmnt]"));
    EXPECT_TRUE(mark.Has("file [/tmp/bootmnt/vendor] process done."));
    EXPECT_TRUE(mark.Has("checksum file updated by [/bin/cp -f /tmp/checksum.vexa.tmp."));
    EXPECT_TRUE(mark.Has(" /tmp/bootmnt/checksum.vexa]"));

    EXPECT_EQ(VEXABootVerifyPatch(kMount), 0);
    // A later rollback puts the installed images back.
    EXPECT_EQ(VEXABootRestorePatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
    EXPECT_EQ(Read(BootPartition::Boot("zImage")), kOldZImage);
    EXPECT_EQ(Read(BootPartition::Boot("vendor")), kOldVendor);
    EXPECT_TRUE(mark.Has("Copying file [/volume1/vexab@ckup/zImage] as [/tmp/bootmnt/zImage], result[0]"));
}

TEST(BootPatch, SmallUpdateCopiesImagesAndKeepsTheList)
{
    ASSERT_TRUE(vxt::InSandbox());
    BootPartition boot(InstalledImages());
    WritePatchImages();
    Table t;
    ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
    LogMark mark;
    // No list in the patch: a small update does not read it.
    ASSERT_EQ(VEXABootInstallPatch(t.rows, UPDT_EMMC_PATCH_ROWS, 1), 0);
    EXPECT_EQ(Read(BootPartition::Boot("zImage")), kNewZImage);
    EXPECT_EQ(Read(BootPartition::Boot("rd.bin")), kNewRdBin);
    EXPECT_EQ(Read(BootPartition::Boot("checksum.vexa")), "old list\n");
    EXPECT_FALSE(mark.Has("checksum generated by"));
    EXPECT_FALSE(mark.Has("checksum file updated by"));
}

TEST(BootPatch, InstallFailuresStopAndTheRestorePutsTheImagesBack)
{
    ASSERT_TRUE(vxt::InSandbox());
    struct Case {
        const char *name;
        std::function<void()> breakPatch;
        const char *partitionSize;
        const char *logLine;
        bool zImageReplacedBeforeFailure;
    };
    const Case cases[] = {
        {"no list line for the ramdisk", [] { WritePatchList(false); }, "8M",
         "Fail to get checksum. [/bin/grep -i rd.gz checksum.vexa >> /tmp/checksum.vexa.tmp.", true},
        {"boot partition too small for the ramdisk",
         [] {
             Write(BootPartition::Patch("rd.bin"), Random(9 * 1024 * 1024, 10));
             WritePatchList();
         },
         "8M", "fail to install patch.", true},
        {"boot partition too small for the kernel",
         [] {
             Write(BootPartition::Patch("zImage"), Random(3 * 1024 * 1024, 9));
             WritePatchList();
         },
         "2M", "fail to install patch.", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BootPartition boot(InstalledImages(), c.partitionSize);
        WritePatchImages();
        c.breakPatch();
        Table t;
        ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        ASSERT_EQ(VEXABootBackupPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        LogMark mark;
        EXPECT_EQ(VEXABootInstallPatch(t.rows, UPDT_EMMC_PATCH_ROWS, 0), -1);
        EXPECT_TRUE(mark.Has(c.logLine)) << c.logLine;
        if (c.zImageReplacedBeforeFailure) {
            EXPECT_EQ(Read(BootPartition::Boot("zImage")), kNewZImage);
        }
        EXPECT_FALSE(fs::exists(BootPartition::Boot("rd.bin")) && Read(BootPartition::Boot("rd.bin")) == kNewRdBin);
        EXPECT_EQ(Read(BootPartition::Boot("checksum.vexa")), "old list\n");

        EXPECT_EQ(VEXABootRestorePatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        EXPECT_EQ(Read(BootPartition::Boot("zImage")), kOldZImage);
        EXPECT_EQ(Read(BootPartition::Boot("rd.gz")), kOldRdGz);
        EXPECT_EQ(Read(BootPartition::Boot("vendor")), kOldVendor);
        // The partition matches its list again once the old list describes the old images.
        vxt::CksumListWrite(kMount, {vxt::CksumLineMake(kMount, "zImage"), vxt::CksumLineMake(kMount, "rd.gz")},
                            false);
        EXPECT_EQ(VEXABootVerifyPatch(kMount), 0);
    }
}

// Every entry under dir: file contents, "<dir>" for directories.
std::map<std::string, std::string> Snapshot(const fs::path &dir)
{
    std::map<std::string, std::string> entries;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(entry.path(), dir).string();
        entries[name] = entry.is_directory() ? "<dir>" : Read(entry.path());
    }
    return entries;
}

// Files a restore writes before it renames them over their targets: a power cut inside its copy
// leaves one behind.
bool HasRestoreTemporary(const fs::path &dir)
{
    for (const auto &entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(".") && name.ends_with(".restore"))
            return true;
    }
    return false;
}

// Puts the files of a snapshot back in dir, and removes every other file.
void PutBack(const fs::path &dir, const std::map<std::string, std::string> &entries)
{
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_directory() && !entries.contains(fs::relative(entry.path(), dir).string()))
            fs::remove(entry.path());
    }
    for (const auto &[name, content] : entries) {
        if (content != "<dir>")
            Write(dir / name, content);
    }
}

// Names only, for a readable failure message.
std::string Names(const std::map<std::string, std::string> &entries)
{
    std::string names;
    for (const auto &[name, content] : entries)
        names += name + "(" + std::to_string(content.size()) + ") ";
    return names;
}

// The backup recorded that the partition held no kernel and no "rd.bin" before the update: the
// restore removes the ones the update brought. A file that cannot be removed fails its row while
// the later rows are still restored; the ramdisk's "rd.gz", which the install never writes, is
// left as it is; a row the patch did not replace is skipped.
TEST(BootRestorePatch, RemovesImagesTheUpdateBroughtAndGoesOnWithLaterRows)
{
    ASSERT_TRUE(vxt::InSandbox());
    BootPartition boot({{"rd.gz", kOldRdGz}, {"checksum.vexa", "old list\n"}});
    WritePatchImagesAndList(false);
    fs::remove(BootPartition::Patch("vendor"));
    Table t;
    ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
    ASSERT_EQ(VEXABootBackupPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
    ASSERT_EQ(VEXABootInstallPatch(t.rows, UPDT_EMMC_PATCH_ROWS, 0), 0);
    // What stands at the name the install wrote the ramdisk under cannot be removed.
    fs::remove(BootPartition::Boot("rd.bin"));
    Write(BootPartition::Boot("rd.bin") / "in the way", "x");

    LogMark mark;
    EXPECT_EQ(VEXABootRestorePatch(t.rows, UPDT_EMMC_PATCH_ROWS), -1);
    EXPECT_FALSE(fs::exists(BootPartition::Boot("zImage")));
    EXPECT_EQ(Read(BootPartition::Boot("rd.gz")), kOldRdGz);
    EXPECT_EQ(Read(BootPartition::Boot("checksum.vexa")), "old list\n");
    EXPECT_TRUE(mark.Has("Removing file [/tmp/bootmnt/zImage], result[0]"));
    EXPECT_TRUE(mark.Has("Removing file [/tmp/bootmnt/rd.bin], result[-1]"));
    EXPECT_TRUE(mark.Has("Restore [rd.gz] fail, remove it from vexaboot"));
    EXPECT_TRUE(mark.Has("Skip restoring [vendor]"));
    EXPECT_FALSE(mark.Has("Removing file [/tmp/bootmnt/rd.gz]"));
    EXPECT_FALSE(mark.Has("Restore [zImage] fail"));
    EXPECT_TRUE(mark.Has("Copying file [/volume1/vexab@ckup/checksum.vexa] as [/tmp/bootmnt/checksum.vexa], result[0]"));

    // Once the way is clear, a later restore completes what is left.
    fs::remove_all(BootPartition::Boot("rd.bin"));
    LogMark second;
    EXPECT_EQ(VEXABootRestorePatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
    EXPECT_FALSE(fs::exists(BootPartition::Boot("rd.bin")));
    EXPECT_FALSE(fs::exists(kRecord));
}

// Without the backups, or without a record this updater wrote, nothing tells what to put back:
// the restore leaves the partition as it is, removes nothing (not even the vendor image the update
// brought, which a record would have it remove), logs why, fails and keeps what record there is.
TEST(BootRestorePatch, WithoutTheBackupsOrTheirRecordNothingIsTouched)
{
    ASSERT_TRUE(vxt::InSandbox());
    struct Case {
        const char *name;
        std::function<void()> lose;
        const char *logLine;
    };
    const char *const kNoBackups = "no backup in /volume1/vexab@ckup of [zImage checksum.vexa], which do not "
                                   "read as before the update, [/tmp/bootmnt] left as it is";
    const Case cases[] = {
        {"the volume is gone before the rollback", [] { ASSERT_EQ(umount2(kVolume, MNT_DETACH), 0); }, kNoBackups},
        {"the backup directory was removed", [] { fs::remove_all(kBackupDir); }, kNoBackups},
        {"something that is not a record at the record's name", [] { Write(kRecord, "zImage\n"); },
         "no record of the files backed up that this updater wrote, [/tmp/bootmnt] left as it is"},
        {"a record of the layout an earlier build wrote for the flash",
         [] { Write(kRecord, "updater flash backup 1\n/volume1/vexab@ckup\n"); },
         "no record of the files backed up that this updater wrote, [/tmp/bootmnt] left as it is"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A partition without a vendor image: the update brings one.
        BootPartition boot({{"zImage", kOldZImage}, {"rd.gz", kOldRdGz}, {"checksum.vexa", "old list\n"}});
        WritePatchImagesAndList(true);
        Table t;
        ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        ASSERT_EQ(VEXABootBackupPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        ASSERT_EQ(VEXABootInstallPatch(t.rows, UPDT_EMMC_PATCH_ROWS, 0), 0);
        c.lose();
        const auto installed = Snapshot(kMount);
        const std::string record = Read(kRecord);
        LogMark mark;
        EXPECT_EQ(VEXABootRestorePatch(t.rows, UPDT_EMMC_PATCH_ROWS), -1);
        EXPECT_TRUE(mark.Has(c.logLine)) << c.logLine;
        EXPECT_FALSE(mark.Has("Removing file"));
        EXPECT_TRUE(Snapshot(kMount) == installed) << "the partition was changed: " << Names(Snapshot(kMount));
        EXPECT_EQ(Read(kRecord), record);
    }
}

TEST(BootRestorePatch, FailedInstallOrVerificationLeavesThePartitionAsItWas)
{
    ASSERT_TRUE(vxt::InSandbox());
    const std::string oldRdBin = Random(210 * 1024 + 5, 12);
    struct Layout {
        const char *name;
        std::map<std::string, std::string> files;
    };
    const Layout layouts[] = {
        {"ramdisk kept as rd.gz", InstalledImages()},
        {"ramdisk kept as rd.bin",
         {{"zImage", kOldZImage}, {"rd.bin", oldRdBin}, {"vendor", kOldVendor}, {"checksum.vexa", "old list\n"}}},
        {"no vendor and no list", {{"zImage", kOldZImage}, {"rd.gz", kOldRdGz}}},
    };
    // The copies of an install: the three images, then the rebuilt list; 0: the install
    // completes and the verification fails.
    constexpr int kInstallCopies = 4;
    vxt::CpStandin cp;
    for (const Layout &layout : layouts) {
        for (int failAt = 0; failAt <= kInstallCopies; ++failAt) {
            SCOPED_TRACE(std::string(layout.name) + ", " +
                         (failAt == 0 ? "verification fails" : "copy " + std::to_string(failAt) + " fails"));
            BootPartition boot(layout.files);
            WritePatchImagesAndList(failAt == 0);
            const auto before = Snapshot(kMount);

            Table t;
            ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
            ASSERT_EQ(VEXABootBackupPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
            const int callsBefore = cp.Calls();
            cp.FailAt(failAt);
            const int installed = VEXABootInstallPatch(t.rows, UPDT_EMMC_PATCH_ROWS, 0);
            cp.FailAt(0);
            if (failAt == 0) {
                ASSERT_EQ(installed, 0);
                ASSERT_NE(VEXABootVerifyPatch(kMount), 0);
            } else {
                ASSERT_EQ(installed, -1);
                ASSERT_EQ(cp.Calls() - callsBefore, failAt) << "the install stopped at another copy";
            }
            EXPECT_NE(Snapshot(kMount), before) << "the failure changed nothing to restore";

            VEXABootRestorePatch(t.rows, UPDT_EMMC_PATCH_ROWS);
            const auto after = Snapshot(kMount);
            EXPECT_TRUE(after == before) << "before: " << Names(before) << "\nafter:  " << Names(after);
        }
    }
}

// After a failure at each install copy (or a failed verification), each restore copy in turn
// fails once, fails at every attempt, or is cut by a power cut. A copy that fails once is tried
// again; one that fails at every attempt is reported, and a later restore completes it; after a
// cut inside a copy the next run finishes the interrupted restore first. Each ends with the
// partition as it was before the install, file for file and byte for byte, and the record gone.
// After a cut, a next run whose install goes through leaves no temporary of the interrupted
// restore behind either.
TEST(BootRestorePatch, RestoreCopiesThatFailOrAreCutLeaveThePartitionAsItWas)
{
    ASSERT_TRUE(vxt::InSandbox());
    const std::map<std::string, std::string> layouts[] = {
        InstalledImages(),
        {{"zImage", kOldZImage}, {"rd.bin", Random(210 * 1024 + 5, 12)}, {"vendor", kOldVendor},
         {"checksum.vexa", "old list\n"}},
    };
    constexpr int kInstallCopies = 4;
    enum class Fault { FailOnce, FailEveryAttempt, PowerCut };
    const char *const kFaultNames[] = {"fails once", "fails at every attempt", "is cut"};
    vxt::CpStandin cp;
    int tried = 0;
    // One slice of the (layout, install fault, restore fault) cases: the slices try them all.
    const auto [slice, slices] = sweeptest::Slice();
    size_t caseNumber = 0;
    for (size_t layout = 0; layout < std::size(layouts); ++layout) {
        for (int failAt = 0; failAt <= kInstallCopies; ++failAt) {
            for (Fault fault : {Fault::FailOnce, Fault::FailEveryAttempt, Fault::PowerCut}) {
                if (caseNumber++ % slices != slice)
                    continue;
                for (int k = 1;; ++k) {
                    SCOPED_TRACE("layout " + std::to_string(layout) + ", " +
                                 (failAt == 0 ? "verification fails" : "install copy " + std::to_string(failAt) + " fails") +
                                 ", restore copy " + std::to_string(k) + " " + kFaultNames[static_cast<int>(fault)]);
                    BootPartition boot(layouts[layout]);
                    WritePatchImagesAndList(failAt == 0);
                    const auto before = Snapshot(kMount);

                    Table t;
                    ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
                    ASSERT_EQ(VEXABootBackupPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
                    cp.FailAt(failAt);
                    const int installed = VEXABootInstallPatch(t.rows, UPDT_EMMC_PATCH_ROWS, 0);
                    cp.FailAt(0);
                    ASSERT_TRUE(failAt == 0 ? installed == 0 && VEXABootVerifyPatch(kMount) != 0 : installed == -1);

                    const int callsBefore = cp.Calls();
                    int restored = 0;
                    bool cut = false;
                    if (fault == Fault::PowerCut) {
                        cp.CutAt(k);
                        const pid_t pid = fork();
                        ASSERT_GE(pid, 0);
                        if (pid == 0)
                            _exit(VEXABootRestorePatch(t.rows, UPDT_EMMC_PATCH_ROWS) == 0 ? 0 : 1);
                        int status = 0;
                        ASSERT_EQ(waitpid(pid, &status, 0), pid);
                        cp.CutAt(0);
                        cut = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
                        restored = cut ? -1 : WEXITSTATUS(status) == 0 ? 0 : -1;
                    } else {
                        cp.FailAt(k, fault == Fault::FailOnce ? 1 : 3);
                        restored = VEXABootRestorePatch(t.rows, UPDT_EMMC_PATCH_ROWS);
                        cp.FailAt(0);
                    }
                    if (cp.Calls() - callsBefore < k) {
                        // The restore made fewer copies: every one of this kind has been tried.
                        EXPECT_EQ(restored, 0);
                        EXPECT_FALSE(cut);
                        break;
                    }
                    ++tried;
                    LogMark mark;
                    if (fault == Fault::FailOnce) {
                        EXPECT_EQ(restored, 0);
                        EXPECT_FALSE(fs::exists(kRecord));
                    } else if (fault == Fault::FailEveryAttempt) {
                        EXPECT_EQ(restored, -1);
                        EXPECT_TRUE(fs::exists(kRecord));
                        EXPECT_EQ(VEXABootRestorePatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
                        EXPECT_FALSE(fs::exists(kRecord));
                    }
                    std::map<std::string, std::string> cutPartition, cutBackup;
                    std::string cutRecord;
                    if (fault == Fault::PowerCut) {
                        EXPECT_TRUE(cut) << "the restore was not cut";
                        ASSERT_TRUE(fs::exists(kRecord)) << "the cut restore left no record";
                        cutPartition = Snapshot(kMount);
                        cutBackup = Snapshot(kBackupDir);
                        cutRecord = Read(kRecord);
                        // The next run finishes the interrupted restore before anything else, and
                        // its temporaries go.
                        Table next;
                        EXPECT_EQ(VEXABootFinishRestore(next.rows, UPDT_EMMC_PATCH_ROWS, 0), 0);
                        EXPECT_TRUE(mark.Has("an earlier update of [/tmp/bootmnt] was interrupted while it was not a "
                                             "complete set: finishing it from /volume1/vexab@ckup"));
                        EXPECT_FALSE(HasRestoreTemporary(kMount)) << "a temporary of the interrupted restore is left";
                        EXPECT_FALSE(fs::exists(kRecord));
                    }
                    const auto after = Snapshot(kMount);
                    EXPECT_TRUE(after == before) << "before: " << Names(before) << "\nafter:  " << Names(after);
                    if (fault == Fault::PowerCut) {
                        // Again from the cut, now with a next run whose install goes through.
                        PutBack(kMount, cutPartition);
                        PutBack(kBackupDir, cutBackup);
                        Write(kRecord, cutRecord);
                        WritePatchImagesAndList(false);
                        Table next;
                        ASSERT_EQ(VEXABootFinishRestore(next.rows, UPDT_EMMC_PATCH_ROWS, 0), 0);
                        ASSERT_EQ(VEXABootInitPatch(next.rows, UPDT_EMMC_PATCH_ROWS), 0);
                        ASSERT_EQ(VEXABootBackupPatch(next.rows, UPDT_EMMC_PATCH_ROWS), 0);
                        ASSERT_EQ(VEXABootInstallPatch(next.rows, UPDT_EMMC_PATCH_ROWS, 0), 0);
                        EXPECT_FALSE(HasRestoreTemporary(kMount)) << "an installed run left a temporary of the interrupted restore";
                    }
                    if (HasFailure())
                        return;
                }
            }
        }
    }
    EXPECT_GT(tried, 0);
}

// Images of a second patch, installed by the run after an interrupted one.
const std::string kNextZImage = Random(305 * 1024 + 11, 21);
const std::string kNextRdBin = Random(215 * 1024 + 13, 22);
const std::string kNextVendor = Random(7 * 1024 + 5, 23);

// A patch of the given images (the vendor image optional) and its list; with verificationFails
// the kernel's line is wrong, so that the verification of the installed images fails.
void WritePatch(const std::string &zImage, const std::string &rdBin, const std::string *vendor,
                bool verificationFails)
{
    Write(BootPartition::Patch("zImage"), zImage);
    Write(BootPartition::Patch("rd.bin"), rdBin);
    if (vendor != nullptr)
        Write(BootPartition::Patch("vendor"), *vendor);
    else
        fs::remove(BootPartition::Patch("vendor"));
    auto kernel = vxt::CksumLineMake(kPatchDir, "zImage");
    if (verificationFails)
        kernel.crc = "1";
    // The ramdisk is listed under the name the boot partition keeps it, "rd.gz", which the install
    // never writes: the partition's own copy where it holds one.
    auto ramdisk = fs::exists(BootPartition::Boot("rd.gz")) ? vxt::CksumLineMake(kMount, "rd.gz")
                                                            : vxt::CksumLineMake(kPatchDir, "rd.bin");
    ramdisk.path = "rd.gz";
    std::vector<vxt::CksumLine> lines{kernel, ramdisk};
    if (vendor != nullptr)
        lines.push_back(vxt::CksumLineMake(kPatchDir, "vendor"));
    vxt::CksumListWrite(kPatchDir, lines, true);
}

// Init, backup (or, for a group update, the record alone) and an install cut by a power cut at its
// copy number `cut`, in a child process as the updater would be. False when the install made fewer
// copies (nothing was cut).
bool InterruptedInstall(vxt::CpStandin &cp, int cut, bool backUp = true)
{
    Table t;
    if (VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS) != 0 ||
        (backUp ? VEXABootBackupPatch : VEXABootRecordPatch)(t.rows, UPDT_EMMC_PATCH_ROWS) != 0)
        throw std::runtime_error("first run: init, backup or record failed");
    const int callsBefore = cp.Calls();
    cp.CutAt(cut);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0)
        _exit(VEXABootInstallPatch(t.rows, UPDT_EMMC_PATCH_ROWS, 0) == 0 ? 0 : 1);
    int status = 0;
    waitpid(pid, &status, 0);
    cp.CutAt(0);
    // The list is copied through a shell, which the cut ends together with the install.
    return cp.Calls() - callsBefore >= cut && !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A run whose verification fails and which restores, after finishing what an interrupted one left:
// its result.
int FailedRun()
{
    Table t;
    if (VEXABootFinishRestore(t.rows, UPDT_EMMC_PATCH_ROWS, 0) != 0)
        return -4;
    if (VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS) != 0 || VEXABootBackupPatch(t.rows, UPDT_EMMC_PATCH_ROWS) != 0)
        return -2;
    if (VEXABootInstallPatch(t.rows, UPDT_EMMC_PATCH_ROWS, 0) != 0 || VEXABootVerifyPatch(kMount) == 0)
        return -3;
    return VEXABootRestorePatch(t.rows, UPDT_EMMC_PATCH_ROWS);
}

// An install cut at each of its copies leaves the record; the next run, of a patch that writes
// other files, first puts back the set before the interrupted run, then backs up what it writes
// and, when it fails, leaves the partition as it was before the interrupted run: a file neither
// run had a backup of is kept, one the interrupted run brought is removed, and a backup an older
// run left is never put back.
TEST(BootRestorePatch, InterruptedInstallIsFinishedBeforeTheNextRunBacksUp)
{
    ASSERT_TRUE(vxt::InSandbox());
    struct Case {
        const char *name;
        bool vendorInstalled;        // the partition holds a vendor image before the first run
        bool firstWritesVendor;
        bool nextWritesVendor;
        const char *olderBackup;     // a vendor backup an older run left, or nullptr
    };
    const Case cases[] = {
        {"the next run also replaces the vendor image", true, false, true, nullptr},
        {"the next run brings a vendor image, an older run's backup of one is there", false, false, true,
         "vendor of an older run"},
        {"the interrupted run brought a vendor image, the next run does not", false, true, false, nullptr},
        {"both runs replace every image", true, true, true, "vendor of an older run"},
    };
    vxt::CpStandin cp;
    int cuts = 0;
    for (const Case &c : cases) {
        for (int cut = 1;; ++cut) {
            SCOPED_TRACE(std::string(c.name) + ", install cut at copy " + std::to_string(cut));
            auto installed = InstalledImages();
            if (!c.vendorInstalled)
                installed.erase("vendor");
            BootPartition boot(installed);
            if (c.olderBackup != nullptr)
                Write(BootPartition::Backup("vendor"), c.olderBackup);
            const auto before = Snapshot(kMount);
            WritePatch(kNewZImage, kNewRdBin, c.firstWritesVendor ? &kNewVendor : nullptr, false);
            if (!InterruptedInstall(cp, cut))
                break;
            ++cuts;
            ASSERT_TRUE(fs::exists(kRecord));
            EXPECT_NE(Snapshot(kMount), before) << "the cut changed nothing";

            WritePatch(kNextZImage, kNextRdBin, c.nextWritesVendor ? &kNextVendor : nullptr, true);
            LogMark mark;
            EXPECT_EQ(FailedRun(), 0);
            EXPECT_TRUE(mark.Has("the interrupted update of [/tmp/bootmnt] is finished: it holds the set backed up "
                                 "in /volume1/vexab@ckup"));
            const auto after = Snapshot(kMount);
            EXPECT_TRUE(after == before) << "before: " << Names(before) << "\nafter:  " << Names(after);
            EXPECT_FALSE(fs::exists(kRecord));
            if (HasFailure())
                break;   // one failure per case tells enough
        }
    }
    // Each two-image install makes three copies, each three-image one four.
    EXPECT_EQ(cuts, 3 + 3 + 4 + 4);
}

// A backup that does not read as the record holds it (replaced since, or not a file) is never put
// into the partition, nor is a file the record names outside it touched: the finishing writes
// nothing, and the record and the backups stay for a later run; the next run's backup, which
// would replace them, stops too.
TEST(BootRestorePatch, BackupThatDoesNotReadAsRecordedIsNeverPutBack)
{
    ASSERT_TRUE(vxt::InSandbox());
    struct Case {
        const char *name;
        std::function<void()> spoil;   // after an install cut inside its first copy (the kernel)
        const char *logLine;
    };
    const Case cases[] = {
        {"the kernel's backup replaced since", [] { Write(BootPartition::Backup("zImage"), "zImage of another run"); },
         "the backup [/volume1/vexab@ckup/zImage] does not read as it was taken, [/tmp/bootmnt/zImage] left as it is"},
        {"a directory at the kernel's backup",
         [] {
             fs::remove(BootPartition::Backup("zImage"));
             Write(BootPartition::Backup("zImage") / "x", "x");
         },
         "the backup [/volume1/vexab@ckup/zImage] cannot be read"},
        {"a record naming a file outside the partition",
         [] {
             std::string record = Read(kRecord);
             const std::string item = " zImage\n";
             record.replace(record.find(item), item.size(), " ../zImage\n");
             Write(kRecord, record);
         },
         "the record of /volume1/vexab@ckup names [../zImage], not a file of [/tmp/bootmnt]"},
    };
    vxt::CpStandin cp;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BootPartition boot(InstalledImages());
        WritePatch(kNewZImage, kNewRdBin, &kNewVendor, false);
        ASSERT_TRUE(InterruptedInstall(cp, 1));
        c.spoil();
        const auto partition = Snapshot(kMount);
        const auto backup = Snapshot(kBackupDir);
        const std::string record = Read(kRecord);

        WritePatch(kNextZImage, kNextRdBin, &kNextVendor, false);
        Table t;
        LogMark mark;
        EXPECT_EQ(VEXABootFinishRestore(t.rows, UPDT_EMMC_PATCH_ROWS, 0), -1);
        EXPECT_TRUE(mark.Has(c.logLine)) << c.logLine;
        EXPECT_TRUE(mark.Has("the interrupted update of [/tmp/bootmnt] could not be finished, its backup in "
                             "/volume1/vexab@ckup and its record are kept"));
        ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        EXPECT_EQ(VEXABootBackupPatch(t.rows, UPDT_EMMC_PATCH_ROWS), -1);
        EXPECT_TRUE(Snapshot(kMount) == partition) << "the partition was changed: " << Names(Snapshot(kMount));
        EXPECT_TRUE(Snapshot(kBackupDir) == backup) << "the backup was changed: " << Names(Snapshot(kBackupDir));
        EXPECT_EQ(Read(kRecord), record);
    }
}

// A run whose install verified has removed its record; when a later step fails, its restore puts
// the record back before it writes anything, so that a restore cut inside any of its copies is
// finished by the next run as one cut inside the install.
TEST(BootRestorePatch, RestoreAfterTheVerificationPutsItsRecordBackFirst)
{
    ASSERT_TRUE(vxt::InSandbox());
    vxt::CpStandin cp;
    int cuts = 0;
    for (int cut = 1;; ++cut) {
        SCOPED_TRACE("restore cut at copy " + std::to_string(cut));
        BootPartition boot({{"zImage", kOldZImage}, {"rd.gz", kOldRdGz}, {"checksum.vexa", "old list\n"}});
        const auto before = Snapshot(kMount);
        WritePatch(kNewZImage, kNewRdBin, &kNewVendor, false);
        Table t;
        ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        ASSERT_EQ(VEXABootBackupPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        ASSERT_EQ(VEXABootInstallPatch(t.rows, UPDT_EMMC_PATCH_ROWS, 0), 0);
        ASSERT_EQ(VEXABootVerifyPatch(kMount), 0);
        ASSERT_FALSE(fs::exists(kRecord));
        ASSERT_EQ(VEXABootRestorePending(), 0);

        const int callsBefore = cp.Calls();
        cp.CutAt(cut);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
            _exit(VEXABootRestorePatch(t.rows, UPDT_EMMC_PATCH_ROWS) == 0 ? 0 : 1);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        cp.CutAt(0);
        if (cp.Calls() - callsBefore < cut) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
            EXPECT_TRUE(Snapshot(kMount) == before);
            EXPECT_FALSE(fs::exists(kRecord));
            break;
        }
        ++cuts;
        ASSERT_TRUE(WIFSIGNALED(status)) << "the restore was not cut";
        ASSERT_EQ(VEXABootRestorePending(), 1) << "the cut restore left no record";
        Table next;
        EXPECT_EQ(VEXABootFinishRestore(next.rows, UPDT_EMMC_PATCH_ROWS, 0), 0);
        EXPECT_TRUE(Snapshot(kMount) == before) << Names(Snapshot(kMount));
        EXPECT_FALSE(fs::exists(kRecord));
        if (HasFailure())
            break;
    }
    // The kernel and the list are copied back; the ramdisk and the vendor image, new to the
    // partition, are removed.
    EXPECT_EQ(cuts, 2);
}

// When the backup the record names is gone (its volume removed), the partition is judged by the
// record alone: a set that reads as before the update drops the record; files that differ are
// left only to a run whose own install writes each of them anew (its verification then proves
// the set whole); otherwise nothing is written and the record stays, naming what is missing.
TEST(BootRestorePatch, BackupGoneIsJudgedByTheRecordAlone)
{
    ASSERT_TRUE(vxt::InSandbox());
    struct Row {
        const char *name;
        int cut;                    // the first run's install cut inside this copy; 0: not installed
        bool nextWritesImages;      // false: the next run writes no images (no flash update)
        bool nextWritesVendor;
        int smallUpdate;
        int finished;
        const char *logLine;
    };
    const Row rows[] = {
        {"every file reads as before", 0, false, false, 0, 0,
         "the interrupted update of [/tmp/bootmnt] is finished: it holds the set backed up in /volume1/vexab@ckup"},
        {"the kernel torn, the next run writes one", 1, true, false, 0, 0, "but for the files this run writes anew"},
        {"the kernel torn, the next run writes no images", 1, false, false, 0, -1,
         "no backup in /volume1/vexab@ckup of [zImage], which do not read as before the update"},
        {"the vendor image torn, the next patch has none", 3, true, false, 0, -1,
         "no backup in /volume1/vexab@ckup of [vendor], which do not read as before the update"},
        {"the list torn, the next run keeps the list", 4, true, true, 1, -1,
         "no backup in /volume1/vexab@ckup of [checksum.vexa], which do not read as before the update"},
    };
    vxt::CpStandin cp;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        BootPartition boot(InstalledImages());
        WritePatch(kNewZImage, kNewRdBin, &kNewVendor, false);
        if (r.cut > 0) {
            ASSERT_TRUE(InterruptedInstall(cp, r.cut));
        } else {
            Table first;
            ASSERT_EQ(VEXABootInitPatch(first.rows, UPDT_EMMC_PATCH_ROWS), 0);
            ASSERT_EQ(VEXABootBackupPatch(first.rows, UPDT_EMMC_PATCH_ROWS), 0);
        }
        fs::remove_all(kBackupDir);
        const auto left = Snapshot(kMount);
        const std::string record = Read(kRecord);

        if (r.nextWritesImages)
            WritePatch(kNextZImage, kNextRdBin, r.nextWritesVendor ? &kNextVendor : nullptr, false);
        else
            for (const char *name : {"zImage", "rd.bin", "vendor"})
                fs::remove(BootPartition::Patch(name));
        Table next;
        LogMark mark;
        EXPECT_EQ(VEXABootFinishRestore(r.nextWritesImages ? next.rows : nullptr,
                                        r.nextWritesImages ? UPDT_EMMC_PATCH_ROWS : 0, r.smallUpdate),
                  r.finished);
        EXPECT_TRUE(mark.Has(r.logLine)) << r.logLine;
        EXPECT_TRUE(Snapshot(kMount) == left) << "the partition was changed: " << Names(Snapshot(kMount));
        if (r.finished != 0 || !r.nextWritesImages) {
            EXPECT_EQ(Read(kRecord), r.finished == 0 ? "<missing>" : record);
            continue;
        }
        // The run goes on: its backup carries the record's kernel over as it was recorded (not as
        // it is torn), and its verification proves the set whole.
        ASSERT_EQ(Read(kRecord), record);
        ASSERT_EQ(VEXABootInitPatch(next.rows, UPDT_EMMC_PATCH_ROWS), 0);
        ASSERT_EQ(VEXABootBackupPatch(next.rows, UPDT_EMMC_PATCH_ROWS), 0);
        const std::string kernelItem = record.substr(record.rfind("item ", record.find(" zImage\n")));
        EXPECT_NE(Read(kRecord).find(kernelItem.substr(0, kernelItem.find('\n') + 1)), std::string::npos)
            << "the kernel's item was not carried over: " << Read(kRecord);
        EXPECT_FALSE(fs::exists(BootPartition::Backup("zImage"))) << "the torn kernel was backed up";
        ASSERT_EQ(VEXABootInstallPatch(next.rows, UPDT_EMMC_PATCH_ROWS, 0), 0);
        // A restore now could not put the kernel back: it writes nothing, and the record stays.
        const auto installed = Snapshot(kMount);
        EXPECT_EQ(VEXABootRestorePatch(next.rows, UPDT_EMMC_PATCH_ROWS), -1);
        EXPECT_TRUE(Snapshot(kMount) == installed);
        EXPECT_EQ(VEXABootVerifyPatch(kMount), 0);
        EXPECT_FALSE(fs::exists(kRecord));
        EXPECT_EQ(Read(BootPartition::Boot("zImage")), kNextZImage);
    }
}

TEST(BootBackupPatch, FailuresStopBeforeAnyImageIsTouched)
{
    ASSERT_TRUE(vxt::InSandbox());
    // With the patch's images in place, the rows are decided and their backup fails, logging line.
    const auto backupFails = [](const char *line) {
        WritePatchImages();
        Table t;
        ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        LogMark mark;
        EXPECT_EQ(VEXABootBackupPatch(t.rows, UPDT_EMMC_PATCH_ROWS), -1);
        EXPECT_TRUE(mark.Has(line));
    };
    {
        SCOPED_TRACE("volume too small for the kernel's backup");
        const std::string bigKernel = Random(2 * 1024 * 1024, 11);
        BootPartition boot({{"zImage", bigKernel}, {"rd.gz", kOldRdGz}}, "8M", "1M");
        backupFails("fail to backup images. cp -f /tmp/bootmnt/zImage /volume1/vexab@ckup/zImage");
        EXPECT_FALSE(fs::exists(BootPartition::Backup("zImage"))) << "partial backup left behind";
        EXPECT_FALSE(fs::exists(BootPartition::Backup("rd.gz"))) << "rows after the failure copied";
        EXPECT_EQ(Read(BootPartition::Boot("zImage")), bigKernel);
    }
    {
        SCOPED_TRACE("installed optional image cannot be copied");
        BootPartition boot({{"zImage", kOldZImage}, {"rd.gz", kOldRdGz}});
        fs::create_directories(BootPartition::Boot("vendor"));
        backupFails("fail to backup images. cp -f /tmp/bootmnt/vendor /volume1/vexab@ckup/vendor");
        EXPECT_EQ(Read(BootPartition::Backup("zImage")), kOldZImage);
    }
    {
        SCOPED_TRACE("backup directory cannot be made");
        BootPartition boot(InstalledImages());
        Write(kBackupDir, "a file in the way");
        backupFails("fail to create vexab@ckup.");
    }
}

// With "/tmp" as the upgrade volume (a group update), "/tmp/vexab@ckup" is a name anyone can take
// first. Only a directory of root's that nobody else may write is used: the backup refuses
// anything else, and the restore leaves it, what it leads to and the boot partition as they are.
TEST(BootBackupPatch, BackupDirectoryPlantedUnderTmpIsNeverUsed)
{
    ASSERT_TRUE(vxt::InSandbox());
    constexpr char kPlanted[] = "/tmp/vexab@ckup";
    constexpr uid_t kUser = 1000;
    struct Case {
        const char *name;
        std::function<void()> plant;
        bool used;
    };
    const Case cases[] = {
        {"another user's link to the volume's backup directory",
         [&] {
             fs::create_directory_symlink(kBackupDir, kPlanted);
             ASSERT_EQ(lchown(kPlanted, kUser, kUser), 0);
         },
         false},
        {"root's own link to the volume's backup directory", [&] { fs::create_directory_symlink(kBackupDir, kPlanted); },
         false},
        {"another user's directory",
         [&] {
             Write(fs::path(kPlanted) / "zImage", "zImage of the user");
             ASSERT_EQ(chown(kPlanted, kUser, kUser), 0);
             ASSERT_EQ(chmod(kPlanted, 0755), 0);
         },
         false},
        {"root's directory that others may write",
         [&] {
             Write(fs::path(kPlanted) / "zImage", "zImage of the user");
             ASSERT_EQ(chmod(kPlanted, 0777), 0);
         },
         false},
        {"root's own directory", [&] { fs::create_directory(kPlanted); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BootPartition boot(InstalledImages());
        // The volume's backup of an earlier default run.
        Write(BootPartition::Backup("zImage"), "zImage of the volume's backup");
        std::snprintf(gszUpgradeVolume, sizeof gszUpgradeVolume, "%s", "/tmp");
        fs::remove_all(kPlanted);
        c.plant();
        const auto volume = Snapshot(kBackupDir);
        const auto planted = c.used ? decltype(volume){} : Snapshot(kPlanted);
        // The partition matches its list: the verification passes.
        vxt::CksumListWrite(kMount, {vxt::CksumLineMake(kMount, "zImage"), vxt::CksumLineMake(kMount, "rd.gz")},
                            false);
        const auto partition = Snapshot(kMount);
        WritePatchImages();

        Table t;
        ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        LogMark mark;
        EXPECT_EQ(VEXABootBackupPatch(t.rows, UPDT_EMMC_PATCH_ROWS), c.used ? 0 : -1);
        EXPECT_EQ(VEXABootVerifyPatch(kMount), 0);
        if (c.used) {
            EXPECT_EQ(Read(fs::path(kPlanted) / "zImage"), kOldZImage);
            EXPECT_FALSE(fs::exists(kRecord)) << "the verified run's record is left";
            EXPECT_FALSE(mark.Has("refused to use"));
        } else {
            EXPECT_TRUE(mark.Has("refused to use [/tmp/vexab@ckup] as the backup directory"));
            EXPECT_TRUE(mark.Has("fail to create vexab@ckup."));
            EXPECT_EQ(VEXABootRestorePatch(t.rows, UPDT_EMMC_PATCH_ROWS), -1);
            EXPECT_TRUE(Snapshot(kPlanted) == planted) << "what stands at the name was changed";
            EXPECT_TRUE(Snapshot(kMount) == partition) << "the boot partition was changed";
        }
        EXPECT_TRUE(Snapshot(kBackupDir) == volume) << "the volume's backup directory was changed";
        fs::remove_all(kPlanted);
    }
}

TEST(BootBackupPatch, ImageNotInstalledLeavesNoStaleBackupToRestore)
{
    ASSERT_TRUE(vxt::InSandbox());
    BootPartition boot({{"zImage", kOldZImage}, {"rd.gz", kOldRdGz}});
    WritePatchImages();
    WritePatchList();
    Write(BootPartition::Backup("vendor"), "vendor of an older run");
    Table t;
    ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
    ASSERT_EQ(t.rows[2].fneedupdate, 1);
    ASSERT_EQ(VEXABootBackupPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
    EXPECT_FALSE(fs::exists(BootPartition::Backup("vendor")));
    ASSERT_EQ(VEXABootInstallPatch(t.rows, UPDT_EMMC_PATCH_ROWS, 0), 0);
    // The restore leaves the partition as it was: the vendor image new to it goes again.
    EXPECT_EQ(VEXABootRestorePatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
    EXPECT_EQ(Read(BootPartition::Boot("zImage")), kOldZImage);
    EXPECT_FALSE(fs::exists(BootPartition::Boot("vendor")));
}

TEST(BootInstallPatch, RemovalRowsVersionRecordsAndNamesAreNotShellText)
{
    ASSERT_TRUE(vxt::InSandbox());
    {
        SCOPED_TRACE("removal rows");
        BootPartition boot({{"updater", "old updater"}, {"VERSION", "v"}, {"hda1.tgz", "archive"}});
        UPDT_PATCH_INFO rows[] = {{"updater", "updater", 0, 0, 0, 0, 0, 1, 0},
                                  {"VERSION", "VERSION", 0, 0, 0, 0, 0, 1, 0},
                                  {"hda1.tgz", "hda1.tgz", 0, 0, 0, 0, 0, 1, 0},
                                  {"checksum.vexa", "checksum.vexa", 0, 0, 0, 0, 0, 1, 0}};
        LogMark mark;
        // A small update needs no list; hda1.tgz is copied on an eMMC model.
        Write(BootPartition::Patch("hda1.tgz"), "new archive");
        EXPECT_EQ(VEXABootInstallPatch(rows, 4, 1), 0);
        EXPECT_FALSE(fs::exists(BootPartition::Boot("updater")));
        EXPECT_FALSE(fs::exists(BootPartition::Boot("VERSION")));
        EXPECT_EQ(Read(BootPartition::Boot("hda1.tgz")), "new archive");
        EXPECT_TRUE(mark.Has("file [/tmp/bootmnt/updater] is being removed"));
        EXPECT_FALSE(mark.Has("file [/tmp/bootmnt/checksum.vexa] process done."));
        gSupportEmmcBoot = 0;
        EXPECT_EQ(VEXABootInstallPatch(rows, 4, 1), 0);
        EXPECT_FALSE(fs::exists(BootPartition::Boot("hda1.tgz")));
    }
    {
        SCOPED_TRACE("version records gate the install");
        BootPartition boot(InstalledImages());
        WritePatchImages();
        Table t;
        ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        fs::remove(BootPartition::Patch("VERSION"));
        LogMark mark;
        EXPECT_EQ(VEXABootInstallPatch(t.rows, UPDT_EMMC_PATCH_ROWS, 1), 7);
        EXPECT_TRUE(mark.Has("Failed to get patch (/volume1/upd@te) info"));
        fs::remove("/etc.defaults/VERSION");
        EXPECT_EQ(VEXABootInstallPatch(t.rows, UPDT_EMMC_PATCH_ROWS, 1), 6);
        EXPECT_TRUE(mark.Has("Failed to get sys (/) info"));
        EXPECT_EQ(Read(BootPartition::Boot("zImage")), kOldZImage);
    }
    {
        SCOPED_TRACE("names with shell characters");
        const std::string name = "img;touch /tmp/ran-by-shell;x";
        BootPartition boot(std::map<std::string, std::string>{{"a", "a"}});
        Write(BootPartition::Patch("img;touch"), "");
        UPDT_PATCH_INFO rows[] = {{name.c_str(), name.c_str(), 0, 0, 0, 0, 0, 1, 1}};
        VEXABootBackupPatch(rows, 1);
        VEXABootInstallPatch(rows, 1, 0);
        VEXABootInstallPatch(rows, 1, 1);
        VEXABootRestorePatch(rows, 1);
        EXPECT_FALSE(fs::exists("/tmp/ran-by-shell"));
    }
}

// The file name of the partition as it reached the image (the device), read beside the mount.
std::string ReadFromImage(const fs::path &image, const std::string &name)
{
    const std::string command = "/sbin/debugfs -R 'cat /" + name + "' " + image.string() + " 2>/dev/null";
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        for (size_t n = 0; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

// A power cut during one copy of the install must find every earlier copy on the device, not
// only in the cache: otherwise it tears those too, and the partition is no longer one file away
// from what the backup's record describes.
TEST(BootInstallPatch, EachCopyReachesTheDeviceBeforeTheNextBegins)
{
    ASSERT_TRUE(vxt::InSandbox());
    vxt::CpStandin cp;
    const std::pair<const char *, const std::string *> copies[] = {
        {"zImage", &kNewZImage}, {"rd.bin", &kNewRdBin}, {"vendor", &kNewVendor}};
    for (int cut = 2; cut <= 4; ++cut) {
        SCOPED_TRACE("install cut at copy " + std::to_string(cut));
        BootPartition boot(InstalledImages());
        WritePatch(kNewZImage, kNewRdBin, &kNewVendor, false);
        ASSERT_TRUE(InterruptedInstall(cp, cut));
        for (int i = 0; i < cut - 1; ++i) {
            EXPECT_TRUE(ReadFromImage(boot.Image(), copies[i].first) == *copies[i].second)
                << copies[i].first << " is not on the device";
        }
    }
}

// What a failed or cut restore can leave (files it removed to make room for their backups, files
// torn), however many files: the next run puts them all back from the backup first.
TEST(BootRestorePatch, FilesARestoreLeftMissingOrTornAreFinishedByTheNextRun)
{
    ASSERT_TRUE(vxt::InSandbox());
    struct Case {
        const char *name;
        std::function<void()> leave;   // what the failed run leaves in the partition
    };
    const Case cases[] = {
        {"a failed restore removed the kernel and the vendor image",
         [] {
             fs::remove(BootPartition::Boot("zImage"));
             fs::remove(BootPartition::Boot("vendor"));
         }},
        {"the kernel and the vendor image both torn",
         [] {
             Write(BootPartition::Boot("zImage"), Random(1000, 41));
             Write(BootPartition::Boot("vendor"), Random(1000, 42));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BootPartition boot(InstalledImages());
        const auto original = Snapshot(kMount);
        WritePatch(kNewZImage, kNewRdBin, &kNewVendor, true);
        Table t;
        ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        ASSERT_EQ(VEXABootBackupPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        ASSERT_EQ(VEXABootInstallPatch(t.rows, UPDT_EMMC_PATCH_ROWS, 0), 0);
        ASSERT_NE(VEXABootVerifyPatch(kMount), 0);
        c.leave();

        WritePatch(kNextZImage, kNextRdBin, &kNextVendor, true);
        LogMark mark;
        EXPECT_EQ(FailedRun(), 0);
        EXPECT_TRUE(mark.Has("Copying file [/volume1/vexab@ckup/vendor] as [/tmp/bootmnt/vendor], result[0]"));
        EXPECT_TRUE(mark.Has("the interrupted update of [/tmp/bootmnt] is finished"));
        const auto after = Snapshot(kMount);
        EXPECT_TRUE(after == original) << "original: " << Names(original) << "\nafter:    " << Names(after);
    }
}

// A restore never trades the partition's file for anything but the backup it recorded: a backup
// that changed since puts nothing back (no file is, since the set would then be neither the
// installed one nor the one before), and a copy that fails for another reason than want of room
// leaves the file it was to replace in place while the other files are put back.
TEST(BootRestorePatch, TheInstalledFileStaysWhereNoGoodCopyCanReplaceIt)
{
    ASSERT_TRUE(vxt::InSandbox());
    struct Case {
        const char *name;
        std::function<void(vxt::CpStandin &)> fault;
        const char *logLine;
        bool othersRestored;
    };
    const Case cases[] = {
        {"the kernel's backup changed since",
         [](vxt::CpStandin &) { Write(BootPartition::Backup("zImage"), "bit rot"); },
         "the backup [/volume1/vexab@ckup/zImage] does not read as it was taken, [/tmp/bootmnt/zImage] left as it is",
         false},
        {"every copy of the kernel's backup fails", [](vxt::CpStandin &cp) { cp.FailAt(1, 3); },
         "Try to restore [/tmp/bootmnt/zImage] again, [2/3]...", true},
    };
    vxt::CpStandin cp;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BootPartition boot(InstalledImages());
        WritePatchImagesAndList(true);
        Table t;
        ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        ASSERT_EQ(VEXABootBackupPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        ASSERT_EQ(VEXABootInstallPatch(t.rows, UPDT_EMMC_PATCH_ROWS, 0), 0);
        LogMark mark;
        c.fault(cp);
        EXPECT_EQ(VEXABootRestorePatch(t.rows, UPDT_EMMC_PATCH_ROWS), -1);
        cp.FailAt(0);
        EXPECT_TRUE(mark.Has(c.logLine)) << c.logLine;
        EXPECT_EQ(mark.Has("Restore [zImage] fail, remove it from vexaboot"), c.othersRestored);
        EXPECT_TRUE(Read(BootPartition::Boot("zImage")) == kNewZImage) << "the installed kernel is gone";
        EXPECT_TRUE(Read(BootPartition::Boot("vendor")) == (c.othersRestored ? kOldVendor : kNewVendor));
        EXPECT_EQ(fs::exists(BootPartition::Boot("rd.bin")), !c.othersRestored);
        EXPECT_TRUE(fs::exists(kRecord)) << "the record of a partition not put back went";
    }
}

// A group update takes no backup, yet records what each file its install writes held, naming the
// backup directory of its volume ("/tmp/vexab@ckup" on these models). What stands at that name is
// never read from: a copy an earlier run left there under a recorded name goes (the finishing
// would take it for a backup that does not read as taken, and go no further), any other file
// stays, and another user's directory is left as it is. An install cut inside its kernel's copy
// then leaves the record: a run that writes no images ends without writing, one that writes a
// kernel goes on, and its verified install removes the record.
TEST(BootRecordPatch, GroupUpdateRecordsWithoutABackup)
{
    ASSERT_TRUE(vxt::InSandbox());
    constexpr char kNamed[] = "/tmp/vexab@ckup";
    constexpr uid_t kUser = 1000;
    const std::map<std::string, std::string> earlier{{"zImage", "zImage of an earlier run"},
                                                     {"rd.bin", "rd.bin of an earlier run"},
                                                     {"checksum.vexa", "list of an earlier run"},
                                                     {"rd.gz", "rd.gz of an earlier run"},
                                                     {"notes", "notes"}};
    struct Case {
        const char *name;
        bool plant;
        uid_t owner;
        std::map<std::string, std::string> left;   // what the record leaves at the name
    };
    const Case cases[] = {
        {"nothing at the name", false, 0, {}},
        {"root's own directory with an earlier run's copies", true, 0,
         {{"rd.gz", "rd.gz of an earlier run"}, {"notes", "notes"}}},
        {"another user's directory", true, kUser, earlier},
    };
    vxt::CpStandin cp;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BootPartition boot(InstalledImages());
        std::snprintf(gszUpgradeVolume, sizeof gszUpgradeVolume, "%s", "/tmp");
        fs::remove_all(kNamed);
        if (c.plant) {
            for (const auto &[name, content] : earlier)
                Write(fs::path(kNamed) / name, content);
            ASSERT_EQ(chown(kNamed, c.owner, c.owner), 0);
            ASSERT_EQ(chmod(kNamed, 0755), 0);
        }
        const auto before = Snapshot(kMount);
        WritePatch(kNewZImage, kNewRdBin, &kNewVendor, false);
        ASSERT_TRUE(InterruptedInstall(cp, 1, false));
        EXPECT_EQ(fs::exists(kNamed), c.plant);
        if (c.plant) {
            EXPECT_TRUE(Snapshot(kNamed) == c.left) << Names(Snapshot(kNamed));
        }
        EXPECT_FALSE(fs::exists(kBackupDir)) << "a backup was taken";
        const std::string record = Read(kRecord);
        EXPECT_NE(record.find("dir /tmp/vexab@ckup\n"), std::string::npos) << record;
        const auto torn = Snapshot(kMount);
        ASSERT_NE(torn, before) << "the cut changed nothing";

        for (const char *name : {"zImage", "rd.bin", "vendor"})
            fs::remove(BootPartition::Patch(name));
        LogMark mark;
        EXPECT_EQ(VEXABootFinishRestore(nullptr, 0, 0), -1);
        EXPECT_TRUE(mark.Has("no backup in /tmp/vexab@ckup of [zImage], which do not read as before the update"));
        EXPECT_TRUE(Snapshot(kMount) == torn) << "the partition was changed: " << Names(Snapshot(kMount));
        EXPECT_EQ(Read(kRecord), record);

        WritePatch(kNextZImage, kNextRdBin, &kNextVendor, false);
        Table next;
        EXPECT_EQ(VEXABootFinishRestore(next.rows, UPDT_EMMC_PATCH_ROWS, 0), 0);
        ASSERT_EQ(VEXABootInitPatch(next.rows, UPDT_EMMC_PATCH_ROWS), 0);
        ASSERT_EQ(VEXABootRecordPatch(next.rows, UPDT_EMMC_PATCH_ROWS), 0);
        ASSERT_EQ(VEXABootInstallPatch(next.rows, UPDT_EMMC_PATCH_ROWS, 0), 0);
        EXPECT_EQ(VEXABootVerifyPatch(kMount), 0);
        EXPECT_FALSE(fs::exists(kRecord));
        EXPECT_EQ(Read(BootPartition::Boot("zImage")), kNextZImage);
        fs::remove_all(kNamed);
    }
}

// After an install cut inside its kernel's copy whose backup is gone, a group update that writes a
// kernel goes on. Its record carries the kernel's item over as the interrupted run recorded it,
// not as it is torn: when its own install then fails before it rewrites the kernel, its restore
// writes nothing, and a run that writes no images still finds the kernel torn and ends without
// writing, rather than dropping the record over it.
TEST(BootRecordPatch, GroupUpdateCarriesWhatAnInterruptedRunLeftOver)
{
    ASSERT_TRUE(vxt::InSandbox());
    vxt::CpStandin cp;
    BootPartition boot(InstalledImages());
    WritePatch(kNewZImage, kNewRdBin, &kNewVendor, false);
    ASSERT_TRUE(InterruptedInstall(cp, 1));
    fs::remove_all(kBackupDir);
    const std::string record = Read(kRecord);
    const std::string kernelLine = record.substr(record.rfind("item ", record.find(" zImage\n")));
    const std::string kernelItem = kernelLine.substr(0, kernelLine.find('\n') + 1);

    std::snprintf(gszUpgradeVolume, sizeof gszUpgradeVolume, "%s", "/tmp");
    WritePatch(kNextZImage, kNextRdBin, &kNextVendor, false);
    Table t;
    ASSERT_EQ(VEXABootFinishRestore(t.rows, UPDT_EMMC_PATCH_ROWS, 0), 0);
    ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
    ASSERT_EQ(VEXABootRecordPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
    EXPECT_NE(Read(kRecord).find(kernelItem), std::string::npos) << "not carried over: " << Read(kRecord);
    EXPECT_NE(Read(kRecord).find("dir /tmp/vexab@ckup\n"), std::string::npos) << Read(kRecord);
    // No line of the patch's list selects the kernel: the install fails before it copies one.
    Write(BootPartition::Patch("checksum.vexa"), vxt::CksumLineMake(kPatchDir, "vendor").Text());
    const auto torn = Snapshot(kMount);
    EXPECT_NE(VEXABootInstallPatch(t.rows, UPDT_EMMC_PATCH_ROWS, 0), 0);
    EXPECT_EQ(VEXABootRestorePatch(t.rows, UPDT_EMMC_PATCH_ROWS), -1);
    EXPECT_TRUE(Snapshot(kMount) == torn) << "the partition was changed: " << Names(Snapshot(kMount));

    LogMark mark;
    EXPECT_EQ(VEXABootFinishRestore(nullptr, 0, 0), -1);
    EXPECT_TRUE(mark.Has("no backup in /tmp/vexab@ckup of [zImage], which do not read as before the update"));
    EXPECT_TRUE(fs::exists(kRecord));
}

// The backup directory is made for root alone, whatever the umask. One that an earlier release
// left open to others on the volume is moved aside as it stands, its contents neither trusted
// nor removed, and the backup taken afresh beside it; root's own is used as it is.
TEST(BootBackupPatch, BackupDirectoryIsRootsAloneAndAnOpenOneIsMovedAside)
{
    ASSERT_TRUE(vxt::InSandbox());
    struct Case {
        const char *name;
        mode_t umask;
        std::function<void()> leave;   // what stands at the name before the backup
        bool movedAside;
    };
    // Backups that whoever may write the directory could have put there.
    const auto leaveBackups = [](mode_t mode, uid_t owner) {
        Write(BootPartition::Backup("vendor"), "vendor of someone else");
        Write(BootPartition::Backup("notes"), "kept as they are");
        ASSERT_EQ(chown(kBackupDir, owner, owner), 0);
        ASSERT_EQ(chmod(kBackupDir, mode), 0);
    };
    const Case cases[] = {
        {"none yet, under umask 0", 0, [] {}, false},
        {"none yet, under umask 022", 022, [] {}, false},
        {"root's, mode 0775 (an earlier release under umask 002)", 022, [&] { leaveBackups(0775, 0); }, true},
        {"root's, mode 0777 (an earlier release under umask 0)", 0, [&] { leaveBackups(0777, 0); }, true},
        {"another user's", 022, [&] { leaveBackups(0755, 1000); }, true},
        {"root's own, mode 0755", 022,
         [] {
             Write(BootPartition::Backup("zImage"), "zImage of an older run");
             ASSERT_EQ(chmod(kBackupDir, 0755), 0);
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BootPartition boot(InstalledImages());
        c.leave();
        const auto before = fs::exists(kBackupDir) ? Snapshot(kBackupDir) : decltype(Snapshot(kBackupDir)){};
        WritePatchImages();
        WritePatchList();
        Table t;
        ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        LogMark mark;
        const mode_t old = umask(c.umask);
        const int backedUp = VEXABootBackupPatch(t.rows, UPDT_EMMC_PATCH_ROWS);
        umask(old);
        EXPECT_EQ(backedUp, 0);
        struct stat st{};
        ASSERT_EQ(lstat(kBackupDir, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        // Made by this backup: for root alone; found: nobody else may write it.
        EXPECT_EQ(st.st_mode & (before.empty() || c.movedAside ? 077 : 022), 0u) << std::oct << (st.st_mode & 07777);
        EXPECT_EQ(Read(BootPartition::Backup("zImage")), kOldZImage);
        EXPECT_EQ(Read(BootPartition::Backup("vendor")), kOldVendor);
        std::vector<fs::path> aside;
        for (const auto &entry : fs::directory_iterator(kVolume)) {
            if (entry.path().filename().string().starts_with("vexab@ckup."))
                aside.push_back(entry.path());
        }
        if (c.movedAside) {
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_TRUE(Snapshot(aside[0]) == before) << "what stood there was changed: " << Names(Snapshot(aside[0]));
            EXPECT_TRUE(mark.Has("could be written by others: moved aside to [/volume1/vexab@ckup."));
        } else {
            EXPECT_TRUE(aside.empty());
        }
        // The run goes on from the fresh backup.
        ASSERT_EQ(VEXABootInstallPatch(t.rows, UPDT_EMMC_PATCH_ROWS, 0), 0);
        EXPECT_EQ(VEXABootVerifyPatch(kMount), 0);
    }
}

// What stands in the way of the record or of the install's temporary list.
TEST(BootPatch, ObstaclesAtTheRecordAndTheTemporaryList)
{
    ASSERT_TRUE(vxt::InSandbox());
    {
        SCOPED_TRACE("something at the record's name that is not a record: nothing is finished nor backed up");
        BootPartition boot(InstalledImages());
        Write(BootPartition::Backup("zImage"), "zImage of an interrupted run");
        fs::create_directories(fs::path(kRecord).parent_path());
        fs::create_symlink("elsewhere", kRecord);
        const auto before = Snapshot(kBackupDir);
        WritePatchImages();
        WritePatchList();
        Table t;
        LogMark mark;
        EXPECT_EQ(VEXABootRestorePending(), 1);
        EXPECT_EQ(VEXABootFinishRestore(t.rows, UPDT_EMMC_PATCH_ROWS, 0), -1);
        ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        EXPECT_EQ(VEXABootBackupPatch(t.rows, UPDT_EMMC_PATCH_ROWS), -1);
        EXPECT_TRUE(mark.Has("[/var/lib/updater/interrupted-boot] is not a record this updater wrote"));
        EXPECT_TRUE(mark.Has("an interrupted update of [/tmp/bootmnt] left a record that cannot be read: nothing written"));
        EXPECT_TRUE(fs::is_symlink(kRecord));
        EXPECT_TRUE(Snapshot(kBackupDir) == before);
        fs::remove(kRecord);
    }
    {
        SCOPED_TRACE("the record cannot be removed: the images do not count as verified");
        BootPartition boot(InstalledImages());
        WritePatchImages();
        WritePatchList();
        Table t;
        ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        ASSERT_EQ(VEXABootBackupPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        ASSERT_EQ(VEXABootInstallPatch(t.rows, UPDT_EMMC_PATCH_ROWS, 0), 0);
        const std::string records = fs::path(kRecord).parent_path();
        ASSERT_EQ(mount(records.c_str(), records.c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount(nullptr, records.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);
        LogMark mark;
        EXPECT_EQ(VEXABootVerifyPatch(kMount), -1);
        EXPECT_TRUE(mark.Has("the record of the backup stays, [/tmp/bootmnt] not taken as verified"));
        // Its failure restores the images the record still holds.
        EXPECT_EQ(VEXABootRestorePatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        EXPECT_TRUE(Read(BootPartition::Boot("zImage")) == kOldZImage);
        ASSERT_EQ(umount2(records.c_str(), 0), 0);
    }
    {
        SCOPED_TRACE("another user's directory at the temporary list's former name");
        BootPartition boot(InstalledImages());
        constexpr char kPlanted[] = "/tmp/checksum.vexa.tmp";
        fs::remove_all(kPlanted);
        Write(fs::path(kPlanted) / "x", "the user's");
        ASSERT_EQ(chown(kPlanted, 1000, 1000), 0);
        WritePatchImages();
        WritePatchList();
        Table t;
        ASSERT_EQ(VEXABootInitPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        ASSERT_EQ(VEXABootBackupPatch(t.rows, UPDT_EMMC_PATCH_ROWS), 0);
        EXPECT_EQ(VEXABootInstallPatch(t.rows, UPDT_EMMC_PATCH_ROWS, 0), 0);
        EXPECT_EQ(VEXABootVerifyPatch(kMount), 0);
        EXPECT_EQ(Read(fs::path(kPlanted) / "x"), "the user's");
        for (const auto &entry : fs::directory_iterator("/tmp")) {
            EXPECT_FALSE(entry.path().filename().string().starts_with("checksum.vexa.tmp."))
                << entry.path() << " left behind";
        }
        fs::remove_all(kPlanted);
    }
}

}  // namespace
