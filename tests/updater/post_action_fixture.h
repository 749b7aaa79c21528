#pragma once
// The set-up of the post-action's tests inside the appliance sandbox: the recover patch on a system
// partition mounted on "/tmpRoot", the root archive (a real xz archive) and its checksum line on a
// tmpfs volume, and the packages. Each test program of the post-action includes it once: it defines
// the test doubles of the system-root mount.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "post_action.h"
#include "result_codes.h"
#include "updt.h"
#include "updt/record.h"
#include "vlibc/cksum.h"
#include "vlibc/conf.h"
#include "vlibc/error.h"
#include "vxtesting/appliance.h"
#include "vxtesting/cksum_list.h"
#include "vxtesting/restricted.h"
#include "vxtesting/test_data.h"

namespace fs = std::filesystem;

// Test doubles of the system-root mount, defined in the test program so they take the place of the library's:
// they "mount" the test's system partition (a directory of the test) on "/tmpRoot" and record
// what they were asked.
namespace {
std::string gSysRoot;                  // what "/tmpRoot" shows once mounted
int gMountStatus = 0;                  // answer of the mount
std::vector<std::string> gMountCalls;  // device of every mount
std::vector<std::string> gUmountCalls; // path of every unmount
}  // namespace

int UPDTMountRootPartition(const char *szDevice)
{
    gMountCalls.emplace_back(szDevice);
    if (gMountStatus != 0) {
        return gMountStatus;
    }
    fs::create_directories("/tmpRoot");
    return mount(gSysRoot.c_str(), "/tmpRoot", nullptr, MS_BIND, nullptr) == 0 ? 0 : 32;
}

int UPDTUmount(const char *szPath)
{
    gUmountCalls.emplace_back(szPath);
    return umount2(szPath, 0) == 0 ? 0 : 32;
}

namespace {

constexpr char kRecoverDir[] = "/.vexa/patch";
// The record of an earlier recover patch set aside on the volume, and the names of such copies.
constexpr char kAsideRecord[] = "interrupted-recover-patch";
constexpr char kAsidePrefix[] = ".recover-patch.";

inline std::string ReadAll(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteAll(const fs::path &path, const std::string &content, fs::perms perms = fs::perms::unknown)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    if (perms != fs::perms::unknown) {
        fs::permissions(path, perms);
    }
}

// A root file-system tar stand-in: compressible text with random blocks in between.
inline std::string RootContent(size_t size)
{
    std::string s;
    for (unsigned i = 0; s.size() < size; ++i) {
        s += "etc/file" + std::to_string(i) + " owner=root mode=0644\n";
        if (i % 50 == 0) {
            s += vxt::PatternBytes(997, i);
        }
    }
    s.resize(size);
    return s;
}

// xz-compresses content into path with the real xz. Cases share a few contents, and
// compressing is the slow part of their set-up: each content is compressed once per program, by
// the fastest preset, which the updater's decompression takes like any other.
inline void XzWrite(const fs::path &path, const std::string &content)
{
    static std::map<std::string, std::string> compressed;
    if (const auto known = compressed.find(content); known != compressed.end()) {
        WriteAll(path, known->second);
        return;
    }
    const fs::path raw = path.string() + ".raw";
    WriteAll(raw, content);
    const std::string command = "/usr/bin/xz -z -c -0 -T1 '" + raw.string() + "' > '" + path.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    fs::remove(raw);
    compressed.emplace(content, ReadAll(path));
}

inline std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline std::vector<std::string> Words(const std::string &line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

inline std::set<std::string> Names(const fs::path &dir)
{
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Every path under dir with what it holds ("<dir>" for a directory, "-> target" for a link), so
// that a tree can be compared whole; empty when dir does not exist.
inline std::map<std::string, std::string> Tree(const fs::path &dir)
{
    std::map<std::string, std::string> tree;
    if (!fs::exists(dir)) {
        return tree;
    }
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(entry.path(), dir).string();
        if (entry.is_symlink()) {
            tree[rel] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            tree[rel] = "<dir>";
        } else {
            // Short contents as they are, long ones by size and hash, to keep a failure readable.
            const std::string content = ReadAll(entry.path());
            tree[rel] = content.size() <= 64 ? content
                                             : std::to_string(content.size()) + " bytes #" +
                                                   std::to_string(std::hash<std::string>{}(content));
        }
    }
    return tree;
}

inline bool Mounted(const std::string &path)
{
    return ReadAll("/proc/mounts").find(" " + path + " ") != std::string::npos;
}

// Replaces a program for this sandbox with a script, until the object goes.
class ProgramOverride {
public:
    ProgramOverride(const std::string &program, const std::string &script, const fs::path &dir)
        : program_(program)
    {
        const fs::path file = dir / (fs::path(program).filename().string() + ".override");
        WriteAll(file, script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        ok_ = mount(file.c_str(), program.c_str(), nullptr, MS_BIND, nullptr) == 0;
        EXPECT_TRUE(ok_) << program << ": " << strerror(errno);
    }
    ~ProgramOverride()
    {
        if (ok_) {
            umount2(program_.c_str(), 0);
        }
    }
    ProgramOverride(const ProgramOverride &) = delete;
    ProgramOverride &operator=(const ProgramOverride &) = delete;

private:
    std::string program_;
    bool ok_ = false;
};

// Members are open to the case tables' setup functions.
class PostAction : public ::testing::Test {
public:
    void SetUp() override
    {
        VXT_REQUIRE_ROOT();
        ASSERT_TRUE(vxt::InSandbox());
        ASSERT_NO_THROW(vxt::CksumStandinInstall());
        char templ[] = "/tmp/pa.XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr) << strerror(errno);
        root_ = templ;
        sysRoot_ = root_ / "sys";
        fs::create_directories(sysRoot_);
        gSysRoot = sysRoot_.string();
        gMountStatus = 0;
        gMountCalls.clear();
        gUmountCalls.clear();
        // A recover patch of an earlier update, to be replaced whole.
        fs::create_directories(sysRoot_ / ".vexa/patch");
        WriteAll(sysRoot_ / ".vexa/patch/zImage.old", "earlier kernel");

        SetModel(false, false);
        MountVolume("16M");
        MakePatch(root_ / "patch");
        ASSERT_EQ(unlink("/tmp/update.progress") == 0 || errno == ENOENT, true);
        // Records outlive a case in the sandbox, as they outlive a run on the appliance.
        ASSERT_TRUE(UPDTRecordDrop("test", kAsideRecord, nullptr));
    }

    void TearDown() override
    {
        overrides_.clear();
        for (const fs::path &mount : mounts_) {
            umount2(mount.c_str(), MNT_DETACH);
        }
        mounts_.clear();
        ASSERT_EQ(chdir("/"), 0);
        while (umount2("/tmpRoot", MNT_DETACH) == 0) {
        }
        if (!volume_.empty()) {
            umount2(volume_.c_str(), MNT_DETACH);
            volume_.clear();
        }
        umount2(sysRoot_.c_str(), MNT_DETACH);
        if (!HasFailure()) {
            std::error_code ec;
            fs::remove_all(root_, ec);
        }
    }

    // Runs the next row of a case table in a fresh set-up; false when an earlier row failed, so
    // its root is kept for inspection and the table stops there.
    bool FreshRow()
    {
        TearDown();
        if (HasFailure()) {
            return false;
        }
        SetUp();
        return true;
    }

    static void SetModel(bool usbkelp, bool dualHead)
    {
        gUsbkelpCached = 1;
        gUsbkelp = usbkelp ? 1 : 0;
        gSupportDualHead = dualHead ? 1 : 0;
    }

    void MountVolume(const std::string &size, bool readOnly = false)
    {
        if (!volume_.empty()) {
            ASSERT_EQ(umount2(volume_.c_str(), MNT_DETACH), 0);
        }
        volume_ = (root_ / "vol").string();
        fs::create_directories(volume_);
        const std::string options = "size=" + size;
        ASSERT_EQ(mount("vxt-volume", volume_.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()), 0)
            << strerror(errno);
        ASSERT_LT(volume_.size(), sizeof gszUpgradeVolume);
        std::snprintf(gszUpgradeVolume, sizeof gszUpgradeVolume, "%s", volume_.c_str());
    }

    // The patch directory on a disk volume of its own (ext4 on a loop device): a file system that
    // keeps what it holds over a power cut, where an earlier recover patch may be set aside.
    void PatchOnDiskVolume(const std::string &size = "16M")
    {
        const fs::path image = root_ / "disk.img";
        const fs::path at = root_ / "disk";
        fs::create_directories(at);
        const std::string make = "/sbin/mke2fs -q -F -t ext4 -E root_owner=0:0 '" + image.string() + "' " + size +
                                 " && mount -o loop '" + image.string() + "' '" + at.string() + "'";
        ASSERT_EQ(std::system(make.c_str()), 0) << make;
        mounts_.push_back(at);
        MakePatch(at / "patch");
    }

    // Fills the file system of dir but for about target bytes that root can still use (within a
    // block): a file of that size is made first, everything else is taken, then the file goes. What
    // the file system keeps for itself, which root cannot use either, stays in its free count.
    static void FillLeaving(const fs::path &dir, std::uintmax_t target)
    {
        const fs::path room = dir / "room";
        const int fd = open(room.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_EQ(target == 0 ? 0 : fallocate(fd, 0, 0, static_cast<off_t>(target)), 0) << strerror(errno);
        close(fd);
        struct statfs st {};
        ASSERT_EQ(statfs(dir.c_str(), &st), 0);
        // Ever smaller pieces until not one block more fits.
        std::uintmax_t piece = static_cast<std::uintmax_t>(st.f_bfree) * st.f_bsize;
        for (int i = 0; piece >= static_cast<std::uintmax_t>(st.f_bsize);) {
            const fs::path filler = dir / ("filler." + std::to_string(i));
            const int more = open(filler.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            ASSERT_GE(more, 0) << strerror(errno);
            const int rc = fallocate(more, 0, 0, static_cast<off_t>(piece));
            close(more);
            if (rc == 0) {
                ++i;
            } else {
                fs::remove(filler);
                piece /= 2;
            }
        }
        fs::remove(room);
        sync();
    }

    // Copies of an earlier recover patch set aside beside the patch directory.
    std::set<std::string> AsideCopies() const
    {
        std::set<std::string> names;
        for (const auto &entry : fs::directory_iterator(patch_.parent_path())) {
            if (entry.path().filename().string().starts_with(kAsidePrefix)) {
                names.insert(entry.path().filename().string());
            }
        }
        return names;
    }

    static bool AsideRecorded()
    {
        UPDT_RECORD record;
        return UPDTRecordRead("test", kAsideRecord, record) == 1;
    }

    // The system partition as a file system of its own, of the given size.
    void SmallSystemPartition(const std::string &size)
    {
        ASSERT_EQ(mount("vxt-sys", sysRoot_.c_str(), "tmpfs", 0, ("size=" + size).c_str()), 0) << strerror(errno);
    }

    // A patch directory as an update brings it, with its list of every file and its trailer.
    void MakePatch(const fs::path &dir, const std::vector<std::string> &systemFiles = {"VERSION", "zImage", "rd.bin",
                                                                                      "updater"})
    {
        patch_ = dir;
        fs::create_directories(dir / "packages");
        for (size_t i = 0; i < systemFiles.size(); ++i) {
            WriteAll(dir / systemFiles[i], systemFiles[i] == "VERSION" ? "majorversion=\"6\"\nbuildnumber=\"25600\"\n"
                                                                        : vxt::PatternBytes(3000 + 7919 * i, i + 1));
        }
        rootContent_ = RootContent(400000);
        XzWrite(dir / "hda1.tgz", rootContent_);
        archive_ = ReadAll(dir / "hda1.tgz");
        WriteAll(dir / "indexdb.txz", vxt::PatternBytes(900, 40));
        WriteAll(dir / "vexahdpack_img.txz", vxt::PatternBytes(1200, 41));
        WriteAll(dir / "RedBoot.msys", vxt::PatternBytes(600, 42));
        WriteAll(dir / "packages" / "a.spk", vxt::PatternBytes(2000, 43));
        WriteAll(dir / "packages" / "VERSION", "package=\"a\"\n");

        std::vector<vxt::CksumLine> lines;
        for (const std::string &name : systemFiles) {
            lines.push_back(vxt::CksumLineMake(dir, name));
        }
        for (const char *name :
             {"hda1.tgz", "indexdb.txz", "vexahdpack_img.txz", "RedBoot.msys", "packages/a.spk", "packages/VERSION"}) {
            lines.push_back(vxt::CksumLineMake(dir, name));
        }
        vxt::CksumListWrite(dir, lines, true);
        patchList_ = ReadAll(dir / "checksum.vexa");

        ASSERT_LT(dir.string().size(), sizeof gszPatchDir);
        std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", dir.c_str());
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }

    // The line of the patch's list for one file.
    std::string PatchLine(const std::string &name) const
    {
        for (const std::string &line : Lines(patchList_)) {
            const auto words = Words(line);
            if (words.size() >= 3 && words[2] == name) {
                return line;
            }
        }
        return "";
    }

    static bool Logged(const std::string &part)
    {
        const auto lines = vxt::SandboxSyslogLines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.find(part) != std::string::npos; });
    }

    fs::path Volume(const std::string &name) const { return fs::path(volume_) / name; }

    // The volume holds the archive, decompressed or as it came, and its one checksum line.
    void ExpectArchivePlaced(bool decompressed)
    {
        const std::string name = decompressed ? "VexaUpgrade.tar" : "VexaUpgrade.tar.gz";
        EXPECT_FALSE(fs::exists(Volume(decompressed ? "VexaUpgrade.tar.gz" : "VexaUpgrade.tar")));
        ASSERT_TRUE(fs::exists(Volume(name)));
        EXPECT_EQ(ReadAll(Volume(name)), decompressed ? rootContent_ : archive_);
        EXPECT_EQ(fs::exists(patch_ / "hda1.tgz"), decompressed) << "moved only when not decompressed";

        const auto lines = Lines(ReadAll(Volume("checksum.vexa")));
        ASSERT_EQ(lines.size(), 1u);
        const auto words = Words(lines[0]);
        ASSERT_EQ(words.size(), 5u) << lines[0];
        const auto [crc, size] = vxt::CksumStandinRun(Volume(name));
        EXPECT_EQ(words[0], crc);
        EXPECT_EQ(words[1], size);
        EXPECT_EQ(words[2], name);
        EXPECT_EQ(VLIBCCksumListVerify(volume_.c_str()), 0) << lines[0];
        EXPECT_EQ(fs::status(Volume("checksum.vexa")).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }

    void ExpectPackagesMoved()
    {
        EXPECT_EQ(ReadAll(Volume("VexaUpgradePackages/a.spk")), vxt::PatternBytes(2000, 43));
        EXPECT_EQ(ReadAll(Volume("VexaUpgradeIndexdb.txz")), vxt::PatternBytes(900, 40));
        EXPECT_EQ(ReadAll(Volume("VexaUpgradeVexahdpackImg.txz")), vxt::PatternBytes(1200, 41));
        EXPECT_FALSE(fs::exists(patch_ / "packages"));
        EXPECT_FALSE(fs::exists(patch_ / "indexdb.txz"));
        EXPECT_FALSE(fs::exists(patch_ / "vexahdpack_img.txz"));
    }

    // Nothing of the placement is on the volume, the patch keeps what it had.
    void ExpectNothingPlaced()
    {
        for (const char *name : {"VexaUpgrade.tar", "VexaUpgrade.tar.gz", "VexaUpgradePackages",
                                 "VexaUpgradeIndexdb.txz", "VexaUpgradeVexahdpackImg.txz"}) {
            EXPECT_FALSE(fs::exists(Volume(name))) << name;
        }
        EXPECT_EQ(ReadAll(patch_ / "hda1.tgz"), archive_);
        EXPECT_TRUE(fs::exists(patch_ / "packages/a.spk"));
        EXPECT_TRUE(fs::exists(patch_ / "indexdb.txz"));
    }

    static int Run(int alwaysDecompress, int64_t extractKB = 0)
    {
        UPDT_PATCH_VERSION version{};
        version.extractsize = extractKB;
        return UPDTPostAction(&version, alwaysDecompress);
    }

    // Replaces a program until the end of the case.
    void Override(const std::string &program, const std::string &script)
    {
        overrides_.push_back(std::make_unique<ProgramOverride>(program, script, root_));
    }

    // Spells the path of name in the patch's list as path (the line stays the same otherwise).
    void SpellListPath(const std::string &name, const std::string &path)
    {
        std::string list;
        for (const std::string &line : Lines(patchList_)) {
            auto words = Words(line);
            if (words.size() >= 3 && words[2] == name) {
                list += words[0] + " " + words[1] + " " + path + " " + words[3] + " " + words[4] + "\n";
            } else {
                list += line + "\n";
            }
        }
        patchList_ = list;
        WriteAll(patch_ / "checksum.vexa", list);
    }

    fs::path Recover() const { return sysRoot_ / ".vexa/patch"; }

    // The new recover patch is in place, whole, and nothing of its building is left beside it.
    void ExpectNewRecoverPatch()
    {
        EXPECT_EQ(Names(sysRoot_ / ".vexa"), std::set<std::string>{"patch"});
        EXPECT_EQ(Names(Recover()), (std::set<std::string>{"VERSION", "zImage", "rd.bin", "updater", "checksum.vexa"}));
        for (const char *name : {"VERSION", "zImage", "rd.bin", "updater"}) {
            EXPECT_EQ(ReadAll(Recover() / name), ReadAll(patch_ / name)) << name;
        }
        EXPECT_EQ(VLIBCCksumListVerify(Recover().c_str()), 0);
    }

    std::vector<std::unique_ptr<ProgramOverride>> overrides_;
    std::vector<fs::path> mounts_;  // made by a case, undone at its end
    fs::path root_;
    fs::path sysRoot_;
    fs::path patch_;
    std::string volume_;
    std::string rootContent_;
    std::string archive_;
    std::string patchList_;
};

// A way the placement of the root archive fails, and the line it logs.
struct PlacementFailureCase {
    const char *name;
    std::function<void(PostAction &)> setup;
    std::string program;  // replaced for the run, when given
    std::string script;
    int alwaysDecompress;
    std::string logged;
};

// The rows of a case table as a parameterised test: each row runs in a fresh set-up, and a failure
// names its row.
template <typename Case>
class PostActionRows : public PostAction, public ::testing::WithParamInterface<Case> {};

// A row's name as a test name: every character that is not a letter or digit as '_'.
inline std::string TestName(std::string_view text)
{
    std::string name;
    for (const char ch : text) {
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    }
    return name;
}

// A row's test name: its name.
struct RowName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case> &info) const
    {
        return TestName(info.param.name);
    }
};

// The test name of a row run on both kinds of system: its name and the kind.
struct RowOnSystemName {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<std::tuple<Case, bool>> &info) const
    {
        return TestName(std::string(std::get<0>(info.param).name) +
                        (std::get<1>(info.param) ? " dual-head" : " single"));
    }
};

}  // namespace
