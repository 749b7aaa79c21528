// The post-action inside the appliance sandbox: the recover patch on a system partition mounted
// on "/tmpRoot", the root archive (a real xz archive) and its checksum line on a tmpfs volume,
// the packages, and the removal of what was placed.
#include <gtest/gtest.h>

#include <algorithm>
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
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <vector>

#include "post_action.h"
#include "result_codes.h"
#include "updt.h"
#include "vlibc/cksum.h"
#include "vlibc/conf.h"
#include "vlibc/error.h"
#include "vxtesting/appliance.h"
#include "vxtesting/cksum_list.h"
#include "vxtesting/restricted.h"
#include "vxtesting/test_data.h"

namespace fs = std::filesystem;

// Test doubles of the system-root mount, defined here so they take the place of the library's:
// they "mount" the test's system partition (a directory of the test) on "/tmpRoot" and record
// what they were asked.
namespace {
std::string gSysRoot;                  // what "/tmpRoot" shows once mounted
int gMountStatus = 0;                  // answer of the mount
// Both call logs are cleared in SetUp, so a case can compare them whole, e.g. exactly
// {"/dev/sda1"} mounted and {"/tmpRoot"} unmounted once.
std::vector<std::string> gMountCalls;  // device of every mount
std::vector<std::string> gUmountCalls; // path of every unmount
}  // namespace

// Records the device first, so a failing call is also counted, then either returns the preset
// status or bind-mounts gSysRoot on "/tmpRoot". A failing bind returns 32 as well, so the
// post-action sees one failure value from both routes.
int UPDTMountRootPartition(const char *szDevice)
{
    gMountCalls.emplace_back(szDevice);
    if (gMountStatus != 0) {
        return gMountStatus;
    }
    fs::create_directories("/tmpRoot");
    return mount(gSysRoot.c_str(), "/tmpRoot", nullptr, MS_BIND, nullptr) == 0 ? 0 : 32;
}

// Records the path before unmounting, so a failed unmount still shows in gUmountCalls; with no
// flags umount2 refuses a busy mount instead of detaching it lazily.
int UPDTUmount(const char *szPath)
{
    gUmountCalls.emplace_back(szPath);
    return umount2(szPath, 0) == 0 ? 0 : 32;
}

namespace {

constexpr char kRecoverDir[] = "/.vexa/patch";

// A missing or unreadable file yields an empty string rather than an error, so a content check
// fails with a readable difference.
std::string ReadAll(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The default perms leave the mode the file got at creation; ProgramOverride passes explicit perms
// so its script is executable by the owner.
void WriteAll(const fs::path &path, const std::string &content, fs::perms perms = fs::perms::unknown)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    if (perms != fs::perms::unknown) {
        fs::permissions(path, perms);
    }
}

// A root file-system tar stand-in: compressible text with random blocks in between.
std::string RootContent(size_t size)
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
// compressing is the slow part of their set-up: each content is compressed once per program.
void XzWrite(const fs::path &path, const std::string &content)
{
    // Keyed by the uncompressed content and kept for the whole program, so later rows of a table
    // that write the same root content reuse the compressed bytes instead of running xz again.
    static std::map<std::string, std::string> compressed;
    if (const auto known = compressed.find(content); known != compressed.end()) {
        WriteAll(path, known->second);
        return;
    }
    const fs::path raw = path.string() + ".raw";
    // The content goes to a sibling ".raw" file first, since xz reads a file here and the shell
    // redirects its output into path.
    WriteAll(raw, content);
    const std::string command = "/usr/bin/xz -z -c -T1 '" + raw.string() + "' > '" + path.string() + "'";
    // On failure ASSERT_EQ returns from this function before the cache is filled, so a broken
    // result is never reused by a later row.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    fs::remove(raw);
    compressed.emplace(content, ReadAll(path));
}

// Splits on newlines; a final newline does not add an empty last entry, while a blank line in the
// middle gives an empty one.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Splits on any run of whitespace, so "a  b\n" gives two words and the trailing newline none.
std::vector<std::string> Words(const std::string &line)
{
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) {
        words.push_back(w);
    }
    return words;
}

// Lists only the direct entries of dir, without recursion; directory_iterator throws when dir is
// missing, so callers use it only on directories they expect to exist.
std::set<std::string> Names(const fs::path &dir)
{
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

// Every path under dir with what it holds ("<dir>" for a directory, "-> target" for a link), so
// that a tree can be compared whole; empty when dir does not exist.
std::map<std::string, std::string> Tree(const fs::path &dir)
{
    std::map<std::string, std::string> tree;
    if (!fs::exists(dir)) {
        return tree;
    }
    // recursive_directory_iterator does not follow directory links by default, so a link is
    // recorded as "-> target" and the directory it names is not walked.
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(entry.path(), dir).string();
        if (entry.is_symlink()) {
            tree[rel] = "-> " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            tree[rel] = "<dir>";
        } else {
            // Short contents as they are, long ones by size and hash, to keep a failure readable.
            const std::string content = ReadAll(entry.path());
            // E.g. a 65-byte file shows as "65 bytes #" followed by its std::hash value, while a
            // 64-byte one shows as its text.
            tree[rel] = content.size() <= 64 ? content
                                             : std::to_string(content.size()) + " bytes #" +
                                                   std::to_string(std::hash<std::string>{}(content));
        }
    }
    return tree;
}

// The path is framed by spaces as it appears in a /proc/mounts line, so "/tmpRoot" does not match
// "/tmpRoot2".
bool Mounted(const std::string &path)
{
    return ReadAll("/proc/mounts").find(" " + path + " ") != std::string::npos;
}

// Replaces a program for this sandbox with a script, until the object goes.
class ProgramOverride {
public:
    // Writes the script into dir as "<name>.override", with rwx for the owner and read for the
    // rest, then bind-mounts it over the program, so every run of that path in the sandbox
    // executes the script. ok_ records whether the bind worked, and a failure is a non-fatal
    // expectation so the case goes on.
    ProgramOverride(const std::string &program, const std::string &script, const fs::path &dir)
        : program_(program)
    {
        const fs::path file = dir / (fs::path(program).filename().string() + ".override");
        WriteAll(file, script, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        ok_ = mount(file.c_str(), program.c_str(), nullptr, MS_BIND, nullptr) == 0;
        EXPECT_TRUE(ok_) << program << ": " << strerror(errno);
    }
    // Only a bind that was made is unmounted, which puts the real program back at its path.
    ~ProgramOverride()
    {
        if (ok_) {
            umount2(program_.c_str(), 0);
        }
    }
    // A copy would make two objects unmount the same bind.
    ProgramOverride(const ProgramOverride &) = delete;
    ProgramOverride &operator=(const ProgramOverride &) = delete;

private:
    std::string program_;
    bool ok_ = false;
};

// Members are open to the case tables' setup functions.
class PostAction : public ::testing::Test {
public:
    // Root and the sandbox are required before anything is mounted. The globals are reset because
    // they outlive each case and each row. The patch is made last because MakePatch changes the
    // working directory into it, and the progress file is removed so a case reads only what its
    // own run wrote.
    void SetUp() override
    {
        VXT_REQUIRE_ROOT();
        ASSERT_TRUE(vxt::InSandbox());
        ASSERT_NO_THROW(vxt::CksumStandinInstall());
        char templ[] = "/tmp/pa.XXXXXX";
        // mkdtemp fills in the X's of templ in place, so templ then holds the created directory's
        // path.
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

        // The default model is neither usbkelp nor dual-head, with a 16M volume; cases change
        // either before their run.
        SetModel(false, false);
        MountVolume("16M");
        MakePatch(root_ / "patch");
        // A missing progress file (ENOENT) is accepted; any other unlink error fails the set-up.
        ASSERT_EQ(unlink("/tmp/update.progress") == 0 || errno == ENOENT, true);
    }

    // The order matters. Overrides go first so the real programs are back, then the case's own
    // mounts. The working directory then leaves the patch so nothing under root_ is held by the
    // process, and after that "/tmpRoot", the volume and the system partition are detached. Files
    // are removed only when no check failed, keeping a failed row's root for inspection.
    void TearDown() override
    {
        overrides_.clear();
        for (const fs::path &mount : mounts_) {
            umount2(mount.c_str(), MNT_DETACH);
        }
        mounts_.clear();
        ASSERT_EQ(chdir("/"), 0);
        // A failed run may leave several binds stacked on "/tmpRoot", so it is detached again and
        // again until umount2 reports nothing mounted there.
        while (umount2("/tmpRoot", MNT_DETACH) == 0) {
        }
        if (!volume_.empty()) {
            umount2(volume_.c_str(), MNT_DETACH);
            volume_.clear();
        }
        // The system partition is a mount only after SmallSystemPartition; otherwise this call
        // fails and its result is ignored.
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
        // The first row of a table runs on the set-up gtest made; each later row tears down and
        // builds again, and gtest's own TearDown at the end of the case undoes the last row.
        TearDown();
        if (HasFailure()) {
            return false;
        }
        SetUp();
        return true;
    }

    // Static so the restricted run, which has no fixture object, can set the model too. The cases
    // show its effect: a usbkelp model gets no recover patch, and on a dual-head model a failed
    // recover patch ends the run with UPDT_RESULT_RECOVER_PATCH.
    static void SetModel(bool usbkelp, bool dualHead)
    {
        gUsbkelpCached = 1;
        gUsbkelp = usbkelp ? 1 : 0;
        gSupportDualHead = dualHead ? 1 : 0;
    }

    void MountVolume(const std::string &size, bool readOnly = false)
    {
        // A volume already mounted is detached first, so the new tmpfs starts empty at the same
        // path root_/vol.
        if (!volume_.empty()) {
            ASSERT_EQ(umount2(volume_.c_str(), MNT_DETACH), 0);
        }
        volume_ = (root_ / "vol").string();
        fs::create_directories(volume_);
        const std::string options = "size=" + size;
        ASSERT_EQ(mount("vxt-volume", volume_.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()), 0)
            << strerror(errno);
        // The strict less-than leaves room for the terminating NUL that snprintf writes, so the
        // copied path is never cut short.
        ASSERT_LT(volume_.size(), sizeof gszUpgradeVolume);
        std::snprintf(gszUpgradeVolume, sizeof gszUpgradeVolume, "%s", volume_.c_str());
    }

    // The system partition as a file system of its own, of the given size.
    void SmallSystemPartition(const std::string &size)
    {
        // The tmpfs is mounted over sysRoot_ and hides what SetUp wrote there, so the partition
        // starts without the earlier recover patch; a case that needs one writes it afterwards.
        ASSERT_EQ(mount("vxt-sys", sysRoot_.c_str(), "tmpfs", 0, ("size=" + size).c_str()), 0) << strerror(errno);
    }

    // A patch directory as an update brings it, with its list of every file and its trailer.
    void MakePatch(const fs::path &dir, const std::vector<std::string> &systemFiles = {"VERSION", "zImage", "rd.bin",
                                                                                      "updater"})
    {
        // Recorded first because every later step and the checks read patch_.
        patch_ = dir;
        fs::create_directories(dir / "packages");
        for (size_t i = 0; i < systemFiles.size(); ++i) {
            // VERSION gets fixed text; every other system file gets 3000 + 7919 * i pattern bytes
            // seeded with i + 1, e.g. zImage at i = 1 has 10919 bytes.
            WriteAll(dir / systemFiles[i], systemFiles[i] == "VERSION" ? "majorversion=\"6\"\nbuildnumber=\"25600\"\n"
                                                                        : vxt::PatternBytes(3000 + 7919 * i, i + 1));
        }
        // rootContent_ and archive_ keep the uncompressed and the compressed bytes that
        // ExpectArchivePlaced and ExpectNothingPlaced compare against.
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
        // The package files are listed with their "packages/" prefix, so a top-level a.spk has no
        // line of its own, which one recover failure case relies on.
        for (const char *name :
             {"hda1.tgz", "indexdb.txz", "vexahdpack_img.txz", "RedBoot.msys", "packages/a.spk", "packages/VERSION"}) {
            lines.push_back(vxt::CksumLineMake(dir, name));
        }
        vxt::CksumListWrite(dir, lines, true);
        // The text is kept so PatchLine and SpellListPath work on exactly what the file holds.
        patchList_ = ReadAll(dir / "checksum.vexa");

        ASSERT_LT(dir.string().size(), sizeof gszPatchDir);
        std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", dir.c_str());
        // The post-action runs from inside the patch directory; TearDown changes back to "/"
        // before anything under root_ is unmounted or removed.
        ASSERT_EQ(chdir(dir.c_str()), 0);
    }

    // The line of the patch's list for one file.
    std::string PatchLine(const std::string &name) const
    {
        // The third word of a line is its path. The first line whose path equals name exactly is
        // returned, or an empty string when none does, so PatchLine("VERSION") never returns the
        // "packages/VERSION" line.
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
        // A match is any substring of any sandbox syslog line, so callers pass fragments of
        // messages.
        const auto lines = vxt::SandboxSyslogLines();
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &l) { return l.find(part) != std::string::npos; });
    }

    fs::path Volume(const std::string &name) const { return fs::path(volume_) / name; }

    // The volume holds the archive, decompressed or as it came, and its one checksum line.
    void ExpectArchivePlaced(bool decompressed)
    {
        // Checks, in order, that only one of the two archive names exists and that it holds the
        // root content when decompressed or the compressed archive when moved. It then checks that
        // hda1.tgz stays in the patch only when decompressed, that the volume's list is one
        // five-word line matching a fresh cksum of the placed file, that the library's verifier
        // accepts it, and that the list's mode is 0644.
        const std::string name = decompressed ? "VexaUpgrade.tar" : "VexaUpgrade.tar.gz";
        EXPECT_FALSE(fs::exists(Volume(decompressed ? "VexaUpgrade.tar.gz" : "VexaUpgrade.tar")));
        ASSERT_TRUE(fs::exists(Volume(name)));
        EXPECT_EQ(ReadAll(Volume(name)), decompressed ? rootContent_ : archive_);
        EXPECT_EQ(fs::exists(patch_ / "hda1.tgz"), decompressed) << "moved only when not decompressed";

        const auto lines = Lines(ReadAll(Volume("checksum.vexa")));
        // Exactly one line also shows that a list an earlier placement left, like the two-line one
        // PlacementCase writes, was replaced rather than added to.
        ASSERT_EQ(lines.size(), 1u);
        const auto words = Words(lines[0]);
        ASSERT_EQ(words.size(), 5u) << lines[0];
        const auto [crc, size] = vxt::CksumStandinRun(Volume(name));
        EXPECT_EQ(words[0], crc);
        EXPECT_EQ(words[1], size);
        EXPECT_EQ(words[2], name);
        EXPECT_EQ(VLIBCCksumListVerify(volume_.c_str()), 0) << lines[0];
        // Masking with perms::all drops the set-id and sticky bits, so only the 0644 bits are
        // compared.
        EXPECT_EQ(fs::status(Volume("checksum.vexa")).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }

    void ExpectPackagesMoved()
    {
        // The expected bytes use the sizes and seeds MakePatch wrote, and the sources must be gone
        // from the patch afterwards, so the items were moved and not copied.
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
        // Each name is checked on its own so a failure message names the one that was placed.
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
        // Only extractsize is set, in KB; the three other extract sizes stay 0 from the
        // value-initialisation. Static so the restricted run can call it.
        UPDT_PATCH_VERSION version{};
        version.extractsize = extractKB;
        return UPDTPostAction(&version, alwaysDecompress);
    }

    // Replaces a program until the end of the case.
    void Override(const std::string &program, const std::string &script)
    {
        // The override lives in overrides_, which TearDown clears first, or which a case clears
        // itself when it wants the real program back before its checks.
        overrides_.push_back(std::make_unique<ProgramOverride>(program, script, root_));
    }

    // Spells the path of name in the patch's list as path (the line stays the same otherwise).
    void SpellListPath(const std::string &name, const std::string &path)
    {
        // Rebuilds the list line by line and rewrites the third word of the matching line from its
        // five words, e.g. "C S zImage A B" becomes "C S ./zImage A B". Both patchList_ and the
        // file are updated, so PatchLine finds the new spelling.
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
        // ".vexa" holding only "patch" proves that no copy under construction and no earlier copy
        // was left beside it, and the file set proves that the archives and RedBoot.msys were not
        // copied in.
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

TEST_F(PostAction, RecoverPatchHoldsThePatchFilesWithTheirLines)
{
    // Decompression is forced and the extracted size is given as 400 KB.
    ASSERT_EQ(Run(1, 400), UPDT_RESULT_OK);

    EXPECT_EQ(gMountCalls, std::vector<std::string>{"/dev/sda1"});
    EXPECT_EQ(gUmountCalls, std::vector<std::string>{"/tmpRoot"});
    EXPECT_FALSE(Mounted("/tmpRoot"));
    const fs::path recover = sysRoot_ / ".vexa/patch";
    EXPECT_EQ(Names(recover), (std::set<std::string>{"VERSION", "zImage", "rd.bin", "updater", "checksum.vexa"}))
        << "the earlier recover patch is gone, the archives and RedBoot.msys are not copied";
    for (const char *name : {"VERSION", "zImage", "rd.bin", "updater"}) {
        EXPECT_EQ(ReadAll(recover / name), ReadAll(patch_ / name)) << name;
    }
    // One line per file, exactly the patch's: "packages/VERSION" is another file.
    std::set<std::string> lines;
    // The recover list is compared as a set with the patch's own lines for the four system files,
    // byte for byte, so a rewritten line or one taken from another file would show.
    for (const std::string &line : Lines(ReadAll(recover / "checksum.vexa"))) {
        lines.insert(line);
    }
    EXPECT_EQ(lines, (std::set<std::string>{PatchLine("VERSION"), PatchLine("zImage"), PatchLine("rd.bin"),
                                            PatchLine("updater")}));
    EXPECT_EQ(VLIBCCksumListVerify(recover.c_str()), 0);
    EXPECT_TRUE(Logged("successfully backup image for System Migration in path (/tmpRoot/.vexa/patch)."));
    EXPECT_EQ(Names(sysRoot_ / ".vexa"), std::set<std::string>{"patch"}) << "nothing of the build left beside it";

    ExpectArchivePlaced(true);
    ExpectPackagesMoved();
    // After the run the progress file begins with C:70, the value the decompression reaches for
    // the whole extracted size in DecompressionReportsItsShareOfTheExtractedSize.
    EXPECT_EQ(ReadAll("/tmp/update.progress").substr(0, 5), "C:70:");
}

TEST_F(PostAction, UsbkelpModelHasNoRecoverPatch)
{
    // Even with dual-head set, the usbkelp model mounts nothing and keeps the earlier patch, and
    // without extract sizes the archive is moved as it came.
    SetModel(true, true);
    ASSERT_EQ(Run(0), UPDT_RESULT_OK);
    EXPECT_TRUE(gMountCalls.empty());
    EXPECT_TRUE(gUmountCalls.empty());
    EXPECT_EQ(Names(sysRoot_ / ".vexa/patch"), std::set<std::string>{"zImage.old"});
    ExpectArchivePlaced(false);
    ExpectPackagesMoved();
}

struct RecoverFailureCase {
    const char *name;
    // Receives the fixture and the patch directory and prepares one failure before the run.
    std::function<void(PostAction &, const fs::path &patch)> setup;
    // Every fragment listed must appear in the syslog after the run.
    std::vector<std::string> logged;
};

TEST_F(PostAction, FailedRecoverPatchEndsTheRunOnlyOnDualHeadSystems)
{
    // The six failures are: a file with no list line; a top-level a.spk the list names only under
    // packages/; a mount that fails through gMountStatus; a 12K partition that hides the earlier
    // patch and is too small for the new files; a cp that fails copies into /tmp; and a file of
    // another user at the recover list's name.
    const RecoverFailureCase cases[] = {
        {"a patch file without a line in the list",
         [](PostAction &, const fs::path &patch) { WriteAll(patch / "extra.bin", "no line for me"); },
         {"failed to get checksum, file(extra.bin), Error[1]", "fail to back up image to /tmpRoot/.vexa/patch"}},
        {"a line naming the file only inside another path",
         [](PostAction &, const fs::path &patch) {
             WriteAll(patch / "a.spk", "not the package");
         },
         {"failed to get checksum, file(a.spk), Error[1]"}},
        {"the system partition cannot be mounted",
         [](PostAction &, const fs::path &) { gMountStatus = 32; },
         {"fail to mount root partition at /tmpRoot"}},
        {"the system partition is full",
         [](PostAction &t, const fs::path &) { t.SmallSystemPartition("12K"); },
         {"not enough space.", "fail to backup image files. file(", "fail to back up image to /tmpRoot/.vexa/patch"}},
        {"the list cannot be copied once every file is",
         [](PostAction &t, const fs::path &) {
             // The real cp is copied aside, then replaced by a script that fails any copy whose
             // second argument lies under /tmp and hands every other copy to the real cp with the
             // same arguments.
             fs::copy_file("/bin/cp", t.root_ / "cp.real");
             t.Override("/bin/cp", "#!/bin/sh\ncase \"$2\" in /tmp/*) exit 1;; esac\nexec " +
                                       (t.root_ / "cp.real").string() + " \"$@\"\n");
         },
         {"failed to update recover patch checksum", "fail to back up image to /tmpRoot/.vexa/patch"}},
        {"someone else's file at the recover list's name once the first file is copied",
         [](PostAction &t, const fs::path &) {
             fs::copy_file("/bin/cp", t.root_ / "cp.real");
             // On the first copy whose second argument is outside /tmp, the script creates
             // /tmp/checksum.vexa.recover, if absent, with one line and gives it to another user,
             // then runs the real cp; the run is expected to refuse to append to that file.
             t.Override("/bin/cp", "#!/bin/sh\ncase \"$2\" in /tmp/*) ;; *) [ -e /tmp/checksum.vexa.recover ] || "
                                   "{ echo '1 1 planted' > /tmp/checksum.vexa.recover; "
                                   "chown 65534 /tmp/checksum.vexa.recover; } ;; esac\nexec " +
                                       (t.root_ / "cp.real").string() + " \"$@\"\n");
         },
         {"cannot append to /tmp/checksum.vexa.recover", "Error[2]", "fail to back up image to /tmpRoot/.vexa/patch"}},
    };
    for (const RecoverFailureCase &c : cases) {
        // Each case runs once as dual-head and once as single-head, each time in a fresh set-up.
        for (const bool dualHead : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (dualHead ? ", dual-head" : ", single"));
            if (!FreshRow()) {
                return;
            }
            SetModel(false, dualHead);
            c.setup(*this, patch_);
            // Taken after the case's set-up, so what that set-up changed, such as a partition
            // hidden by SmallSystemPartition, is part of what must stay.
            const auto before = Tree(sysRoot_ / ".vexa");

            const int rc = Run(1);
            // The overriding scripts are dropped right after the run so no later step runs them.
            overrides_.clear();
            EXPECT_EQ(Tree(sysRoot_ / ".vexa"), before) << "the earlier recover patch stays, nothing is left beside it";
            EXPECT_EQ(gUmountCalls, std::vector<std::string>{"/tmpRoot"}) << "unmounted on every path";
            EXPECT_FALSE(Mounted("/tmpRoot"));
            for (const std::string &line : c.logged) {
                EXPECT_TRUE(Logged(line)) << line;
            }
            // Only a dual-head model ends the run on this failure, with nothing placed; a
            // single-head run goes on to a full placement.
            if (dualHead) {
                EXPECT_EQ(rc, UPDT_RESULT_RECOVER_PATCH);
                EXPECT_TRUE(Logged("Failed to backup image"));
                ExpectNothingPlaced();
            } else {
                EXPECT_EQ(rc, UPDT_RESULT_OK);
                ExpectArchivePlaced(true);
                ExpectPackagesMoved();
            }
        }
    }
}

// A FIFO planted at the patch's list is refused at once (the alarm ends the program should a
// regression block on it) and fails the recover patch like any other failure.
TEST_F(PostAction, FifoAtThePatchListFailsTheRecoverPatchWithoutBlocking)
{
    SetModel(false, true);
    // mkfifo fails on an existing name, so the list is removed first.
    fs::remove(patch_ / "checksum.vexa");
    // Opening a FIFO for reading waits until a writer opens it, and no writer ever does here.
    ASSERT_EQ(mkfifo((patch_ / "checksum.vexa").c_str(), 0644), 0);
    alarm(120);
    const int rc = Run(1);
    // Cancels the pending alarm so it cannot fire during later cases.
    alarm(0);
    EXPECT_EQ(rc, UPDT_RESULT_RECOVER_PATCH);
    EXPECT_TRUE(Logged("refused to read checksum.vexa: a FIFO"));
    EXPECT_TRUE(Logged("failed to get checksum, file("));
    EXPECT_EQ(gUmountCalls, std::vector<std::string>{"/tmpRoot"});
    ExpectNothingPlaced();
}

TEST_F(PostAction, PatchWithOnlyArchivesHasNoRecoverPatch)
{
    // With the four system files gone only archives and packages remain, so the recover list would
    // have no line; on a dual-head model the run must fail and leave the earlier patch as it was.
    for (const char *name : {"VERSION", "zImage", "rd.bin", "updater"}) {
        fs::remove(patch_ / name);
    }
    SetModel(false, true);
    const auto before = Tree(sysRoot_ / ".vexa");
    EXPECT_EQ(Run(1), UPDT_RESULT_RECOVER_PATCH);
    EXPECT_TRUE(Logged("failed to update recover patch checksum"));
    EXPECT_EQ(Tree(sysRoot_ / ".vexa"), before);
    ExpectNothingPlaced();
}

struct ListSpellingCase {
    const char *name;
    std::string path;  // how the list spells "zImage"
    bool copied;       // the line describes the file
};

TEST_F(PostAction, ListLineIsFoundWhateverTheSpellingOfItsPath)
{
    // Only spellings that reduce to the bare name by dropping "." components and repeated slashes
    // match. A parent step, a leading or trailing slash, a trailing ".", another case or a longer
    // name do not.
    const ListSpellingCase cases[] = {
        {"plain name", "zImage", true},
        {"dot-slash prefix", "./zImage", true},
        {"repeated slashes and dots", ".//.///zImage", true},
        {"another directory's file", "sub/zImage", false},
        {"a parent component", "sub/../zImage", false},
        {"an absolute path", "/zImage", false},
        {"the name as a directory", "zImage/", false},
        {"a dot after the name", "zImage/.", false},
        {"another case", "ZIMAGE", false},
        {"a longer name", "zImage.bak", false},
    };
    for (const ListSpellingCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (!FreshRow()) {
            return;
        }
        SetModel(false, true);
        // Rewrites zImage's path in the patch list only; the file itself stays at the top of the
        // patch.
        SpellListPath("zImage", c.path);

        const int rc = Run(1);
        if (c.copied) {
            ASSERT_EQ(rc, UPDT_RESULT_OK);
            ExpectNewRecoverPatch();
            const auto lines = Lines(ReadAll(Recover() / "checksum.vexa"));
            // PatchLine finds the rewritten spelling, so the recover list must carry the line
            // once, as the patch spells it.
            EXPECT_EQ(std::count(lines.begin(), lines.end(), PatchLine(c.path)), 1) << "copied as the patch has it";
        } else {
            EXPECT_EQ(rc, UPDT_RESULT_RECOVER_PATCH);
            EXPECT_TRUE(Logged("failed to get checksum, file(zImage), Error[1]"));
            // The earlier recover patch, holding only zImage.old, stays as it was.
            EXPECT_EQ(Names(Recover()), std::set<std::string>{"zImage.old"});
        }
    }
}

// The post-action of the set-up under VXT_POST_ACTION_ROOT (a dual-head model, as PostAction lays
// it out), run by the test below in a process where renameat2 cannot exchange two names.
TEST(PostActionRestricted, DISABLED_RunInTheSetUpGiven)
{
    // DISABLED_ keeps this case out of ordinary runs.
    // RecoverPatchIsPutInPlaceWithoutExchangeOrKeptWhenThePlacingFails starts it in a restricted
    // child, with the root of that test's set-up in the environment.
    const char *root = std::getenv("VXT_POST_ACTION_ROOT");
    ASSERT_NE(root, nullptr);
    // The layout is the fixture's, with sys, vol and patch under the root; it is set here by hand
    // because no fixture runs.
    gSysRoot = (fs::path(root) / "sys").string();
    std::snprintf(gszUpgradeVolume, sizeof gszUpgradeVolume, "%s", (fs::path(root) / "vol").c_str());
    std::snprintf(gszPatchDir, sizeof gszPatchDir, "%s", (fs::path(root) / "patch").c_str());
    ASSERT_EQ(chdir(gszPatchDir), 0);
    PostAction::SetModel(false, true);
    // The run's result goes to ReportRestricted, and the parent compares the value
    // RunTestRestricted returns with the UPDT_RESULT codes.
    vxt::ReportRestricted(PostAction::Run(1));
}

struct ExchangeCase {
    const char *name;
    int err;
    bool replaced;  // the new recover patch takes the place of the earlier one
};

// With EINVAL or ENOSYS from the exchange, the new patch must still take its place; with EIO the
// run must fail and keep the earlier one, and the log shows errno 5.
TEST_F(PostAction, RecoverPatchIsPutInPlaceWithoutExchangeOrKeptWhenThePlacingFails)
{
    const ExchangeCase cases[] = {
        {"file system without exchange", EINVAL, true},
        {"kernel without the request", ENOSYS, true},
        {"exchange fails", EIO, false},
    };
    for (const ExchangeCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (!FreshRow()) {
            return;
        }
        const auto before = Tree(sysRoot_ / ".vexa");
        // The child gets the set-up's root in VXT_POST_ACTION_ROOT and a restriction that makes
        // the exchange fail with c.err.
        const int rc = vxt::RunTestRestricted("refuse-exchange=" + std::to_string(c.err),
                                              "PostActionRestricted.DISABLED_RunInTheSetUpGiven",
                                              {"VXT_POST_ACTION_ROOT=" + root_.string()});
        // Any bind the child left on "/tmpRoot" is detached, as often as one is found, before the
        // checks read the partition.
        while (umount2("/tmpRoot", MNT_DETACH) == 0) {
        }
        if (c.replaced) {
            EXPECT_EQ(rc, UPDT_RESULT_OK);
            ExpectNewRecoverPatch();
        } else {
            EXPECT_EQ(rc, UPDT_RESULT_RECOVER_PATCH);
            EXPECT_TRUE(Logged("exchange of /tmpRoot/.vexa/patch.new and /tmpRoot/.vexa/patch failed, errno=5"));
            EXPECT_EQ(Tree(sysRoot_ / ".vexa"), before) << "the earlier recover patch stays, nothing is left beside it";
        }
    }
}

struct LeftoverCase {
    const char *name;
    bool previousInPlace;  // false: the earlier run stopped between its two renames
    bool fails;            // this run's recover patch fails
};

TEST_F(PostAction, WhatAnInterruptedRunLeftIsClearedOrPutBack)
{
    const LeftoverCase cases[] = {
        {"stopped while building, this run succeeds", true, false},
        {"stopped while building, this run fails", true, true},
        {"stopped between the renames, this run succeeds", false, false},
        {"stopped between the renames, this run fails", false, true},
    };
    for (const LeftoverCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (!FreshRow()) {
            return;
        }
        SetModel(false, true);
        const fs::path vexa = sysRoot_ / ".vexa";
        fs::create_directories(vexa / "patch.new");
        WriteAll(vexa / "patch.new/zImage", "half a kernel");
        if (!c.previousInPlace) {
            fs::rename(vexa / "patch", vexa / "patch.old");
        }
        if (c.fails) {
            // A file with no list line makes this run's recover patch fail.
            WriteAll(patch_ / "extra.bin", "no line for me");
        }

        const int rc = Run(1);
        if (c.fails) {
            EXPECT_EQ(rc, UPDT_RESULT_RECOVER_PATCH);
            // Exactly SetUp's earlier patch: patch.new and patch.old are both gone, and zImage.old
            // is back in patch.
            EXPECT_EQ(Tree(vexa), (std::map<std::string, std::string>{{"patch", "<dir>"},
                                                                      {"patch/zImage.old", "earlier kernel"}}));
        } else {
            EXPECT_EQ(rc, UPDT_RESULT_OK);
            ExpectNewRecoverPatch();
        }
    }
}

TEST_F(PostAction, NamesAndPathsAreNeverReadByAShell)
{
    // Both the decompressing and the moving placement run, each in a fresh set-up.
    for (const int alwaysDecompress : {1, 0}) {
        SCOPED_TRACE(alwaysDecompress ? "decompressed" : "moved");
        if (!FreshRow()) {
            return;
        }
        // A volume and a patch directory whose paths hold blanks and shell characters, and
        // patch files named like shell commands and options.
        ASSERT_EQ(umount2(volume_.c_str(), MNT_DETACH), 0);
        // A new tmpfs is mounted at a path holding a blank, a command substitution and a
        // semicolon; the former path stays behind as an empty directory.
        volume_ = (root_ / "v $(x);y").string();
        fs::create_directories(volume_);
        ASSERT_EQ(mount("vxt-volume", volume_.c_str(), "tmpfs", 0, "size=16M"), 0);
        std::snprintf(gszUpgradeVolume, sizeof gszUpgradeVolume, "%s", volume_.c_str());
        // Two system files are named like a shell command and like an option, and the patch
        // directory's own path holds a blank and a semicolon.
        MakePatch(root_ / "my patch;touch pwned", {"VERSION", "a;touch${IFS}pwned", "-rf", "zImage"});

        ASSERT_EQ(Run(alwaysDecompress), UPDT_RESULT_OK);
        const fs::path recover = sysRoot_ / ".vexa/patch";
        EXPECT_EQ(ReadAll(recover / "a;touch${IFS}pwned"), ReadAll(patch_ / "a;touch${IFS}pwned"));
        EXPECT_EQ(ReadAll(recover / "-rf"), ReadAll(patch_ / "-rf"));
        EXPECT_EQ(VLIBCCksumListVerify(recover.c_str()), 0);
        ExpectArchivePlaced(alwaysDecompress != 0);
        ExpectPackagesMoved();
        // A file named pwned or y in any of these directories would show that a path or name had
        // been split or run as shell text.
        for (const fs::path &dir : {root_, patch_, fs::path(volume_), fs::path("/"), fs::path("/tmp")}) {
            EXPECT_FALSE(fs::exists(dir / "pwned")) << dir;
            EXPECT_FALSE(fs::exists(dir / "y")) << dir;
        }
    }
}

struct PlacementCase {
    const char *name;
    int alwaysDecompress;
    int64_t needBelowFree;  // need = free - this (KB); 0: all extract sizes 0
    bool decompressed;
    std::string logged;     // "%F" stands for the free space in KB
};

// needBelowFree sets the room. With 10240 the volume has exactly need + 10240 KB free and the
// archive is decompressed; with 10239 it has one KB less than that and the archive is moved. A
// zero need is reported as bad parameters and also moves it.
TEST_F(PostAction, ArchiveIsDecompressedWhenAskedOrWhenTheVolumeHasRoom)
{
    const PlacementCase cases[] = {
        {"-x decompresses without sizes", 1, 0, true, "Decompress hda1.tgz to VexaUpgrade.tar"},
        {"need + 10240 KB free decompresses", 0, 10240, true, "Decompress hda1.tgz to VexaUpgrade.tar"},
        {"need + 10239 KB free moves", 0, 10239, false, "Require %N KB > free space %F KB"},
        {"no extract sizes move", 0, 0, false, "Bad parameters 0"},
    };
    for (const PlacementCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (!FreshRow()) {
            return;
        }
        SetModel(true, false);
        // A list of an earlier placement: replaced, not added to.
        WriteAll(Volume("checksum.vexa"), "1 2 VexaUpgrade.tar 3 4\n5 6 other 7 8\n");

        struct statfs st {};
        ASSERT_EQ(statfs(volume_.c_str(), &st), 0);
        // Free KB is f_bsize * f_bavail divided by 1024 and rounded down, multiplied in 64-bit
        // unsigned so a large volume cannot overflow the product.
        const int64_t freeKB = static_cast<int64_t>((static_cast<uint64_t>(st.f_bsize) * st.f_bavail) >> 10);
        UPDT_PATCH_VERSION version{};
        if (c.needBelowFree != 0) {
            const int64_t need = freeKB - c.needBelowFree;
            // The four sizes add up to need: extractsize takes need - 30 and the other three take
            // 10 each. For example, with 16000 KB free and needBelowFree 10240, need is 5760 and
            // extractsize is 5730.
            version.extractsize = need - 30;
            version.packageextractsize = 10;
            version.indexdbextractsize = 10;
            version.vexahdpackimgextractsize = 10;
        }
        ASSERT_EQ(UPDTPostAction(&version, c.alwaysDecompress), UPDT_RESULT_OK);

        std::string logged = c.logged;
        if (auto pos = logged.find("%N"); pos != std::string::npos) {
            // %N becomes need + 10240, that is free - needBelowFree + 10240, which is free + 1 in
            // the moving row.
            logged.replace(pos, 2, std::to_string(freeKB - c.needBelowFree + 10240));
        }
        if (auto pos = logged.find("%F"); pos != std::string::npos) {
            logged.replace(pos, 2, std::to_string(freeKB));
        }
        EXPECT_TRUE(Logged(logged)) << logged;
        if (!c.decompressed) {
            EXPECT_TRUE(Logged("Move hda1.tgz to VexaUpgrade.tar.gz"));
        }
        ExpectArchivePlaced(c.decompressed);
        ExpectPackagesMoved();
        // The log line names the placed file by its full path on the volume.
        EXPECT_TRUE(Logged("checksum of " + Volume(c.decompressed ? "VexaUpgrade.tar" : "VexaUpgrade.tar.gz").string() +
                           " is written"));
    }
}

struct ExtractSizesCase {
    const char *name;
    int64_t extract, package, indexdb, hdpack;
    std::string logged;
};

TEST_F(PostAction, ExtractSizesBeyondSixtyFourBitsMoveTheArchive)
{
    constexpr int64_t kMax = INT64_MAX;
    constexpr int64_t kMin = INT64_MIN;
    // The expected logs show three things. A sum above INT64_MAX is reported as INT64_MAX + 10240,
    // printed unsigned as 9223372036854786047, the same as INT64_MAX alone. A sum below INT64_MIN
    // is reported as INT64_MIN. INT64_MAX + INT64_MIN + 1 + 0 is exactly 0. Every row ends with
    // the archive moved.
    const ExtractSizesCase cases[] = {
        {"sum above the largest value", kMax, kMax, 1, 1,
         "Require " + std::to_string(static_cast<unsigned long long>(kMax) + 10240) + " KB > free space "},
        {"largest value alone", kMax, 0, 0, 0,
         "Require " + std::to_string(static_cast<unsigned long long>(kMax) + 10240) + " KB > free space "},
        {"sum below the smallest value", kMin, kMin, -1, 5, "Bad parameters " + std::to_string(kMin)},
        {"huge sizes that cancel out", kMax, kMin, 1, 0, "Bad parameters 0"},
    };
    for (const ExtractSizesCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (!FreshRow()) {
            return;
        }
        SetModel(true, false);
        UPDT_PATCH_VERSION version{};
        version.extractsize = c.extract;
        version.packageextractsize = c.package;
        version.indexdbextractsize = c.indexdb;
        version.vexahdpackimgextractsize = c.hdpack;
        ASSERT_EQ(UPDTPostAction(&version, 0), UPDT_RESULT_OK);
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
        ExpectArchivePlaced(false);
        ExpectPackagesMoved();
    }
}

struct ProgressCase {
    const char *name;
    int64_t extractKB;
    int64_t bytes;  // size of the target while the decompression runs
    int progress;   // the value "C" shows then
};

TEST_F(PostAction, DecompressionReportsItsShareOfTheExtractedSize)
{
    // The value shown is the whole percent of the extracted size times 0.7, rounded down, and at
    // most 100. 1000 of 1000 KB gives 70; 149 KB of 120 KB gives 124 percent and 86; 2^40 bytes of
    // 1 KB gives 100.
    const ProgressCase cases[] = {
        // 149 KB of 1000: 14 (whole percent) times 0.7 is 9, not 10.
        {"whole percent first, then seven tenths", 1000, 149 * 1024 + 1023, 9},
        {"the whole extracted size", 1000, 1000 * 1024, 70},
        {"more than the patch announced", 120, 149 * 1024, 86},
        {"a size far beyond any share", 1, int64_t{1} << 40, 100},
    };
    for (const ProgressCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (!FreshRow()) {
            return;
        }
        SetModel(true, false);
        // The stand-in grows the target, waits until the parent has shown that size, then ends
        // with a small target.
        const std::string script = "#!/bin/sh\ntruncate -s " + std::to_string(c.bytes) +
                                   " /proc/self/fd/1 || exit 4\ni=0\n"
                                   "while ! grep -q '^C:" + std::to_string(c.progress) +
                                   ":' /tmp/update.progress 2>/dev/null; do\n"
                                   "  i=$((i+1)); [ $i -gt 600 ] && exit 3\n  sleep 0.1\ndone\n"
                                   "truncate -s 1000 /proc/self/fd/1\n";
        // The script bound over xz truncates its standard output, the target file, through
        // /proc/self/fd/1. It then polls the progress file every 0.1 s for a line starting with
        // the expected value, exits 3 after 600 tries (about a minute), and finally shrinks the
        // target to 1000 bytes.
        ProgramOverride xz("/usr/bin/xz", script, root_);

        ASSERT_EQ(Run(1, c.extractKB), UPDT_RESULT_OK);
        // 1000 bytes shows the script got past its wait, so the progress value was seen while the
        // target had the given size.
        EXPECT_EQ(fs::file_size(Volume("VexaUpgrade.tar")), 1000u);
        EXPECT_EQ(ReadAll("/tmp/update.progress").substr(0, 5), "C:70:") << "then the packages";
    }
}

struct PlacementFailureCase {
    const char *name;
    std::function<void(PostAction &)> setup;
    std::string program;  // replaced for the run, when given
    std::string script;
    int alwaysDecompress;
    std::string logged;
};

// Every row uses a usbkelp, single-head model, so no recover patch is involved, and starts with a
// former one-line list on the volume that must survive unchanged.
TEST_F(PostAction, FailedPlacementLeavesThePatchWholeAndTheVolumeClear)
{
    // The five failures are: an archive that is not xz; a 1M volume that cannot hold the
    // decompressed content; an xz that sends SIGKILL to its own shell; a cksum that exits 1 after
    // a move; and one that exits 0 printing nothing after a decompression.
    const PlacementFailureCase cases[] = {
        {"corrupt archive",
         [](PostAction &t) {
             t.archive_ = "not an xz archive";
             WriteAll(t.patch_ / "hda1.tgz", t.archive_);
         },
         "", "", 1, "UPDTExecute(/usr/bin/xz -cd "},
        {"volume without room with -x", [](PostAction &t) {
             // The volume is remounted at 1M and the root content grown to 3 MiB (3 << 20 bytes)
             // of pattern bytes, so decompressing it cannot fit.
             t.MountVolume("1M");
             t.rootContent_ = vxt::PatternBytes(3 << 20, 9);
             XzWrite(t.patch_ / "hda1.tgz", t.rootContent_);
             t.archive_ = ReadAll(t.patch_ / "hda1.tgz");
         },
         "", "", 1, "Fail to move/extract hda1 and packages!!"},
        {"xz killed by a signal", [](PostAction &) {}, "/usr/bin/xz", "#!/bin/sh\nkill -KILL $$\n", 1,
         "UPDTExecute(/usr/bin/xz -cd "},
        {"checksum program fails after a move", [](PostAction &) {}, "/usr/bin/cksum", "#!/bin/sh\nexit 1\n", 0,
         "Failed to write checksum of "},
        {"checksum program prints nothing after decompressing", [](PostAction &) {}, "/usr/bin/cksum",
         "#!/bin/sh\nexit 0\n", 1, "Failed to write checksum of "},
    };
    for (const PlacementFailureCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (!FreshRow()) {
            return;
        }
        SetModel(true, false);
        c.setup(*this);
        WriteAll(Volume("checksum.vexa"), "1 2 VexaUpgrade.tar 3 4\n");
        // Made after the case's set-up, and released right after the run so the checks and the
        // next row see the real program.
        std::unique_ptr<ProgramOverride> override;
        if (!c.program.empty()) {
            override = std::make_unique<ProgramOverride>(c.program, c.script, root_);
        }

        EXPECT_EQ(Run(c.alwaysDecompress), UPDT_RESULT_PLACEMENT);
        override.reset();
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
        EXPECT_TRUE(Logged("Fail to move/extract hda1 and packages!!"));
        ExpectNothingPlaced();
        EXPECT_EQ(ReadAll(Volume("checksum.vexa")), "1 2 VexaUpgrade.tar 3 4\n") << "the former list stays whole";
    }
}

struct SettleCase {
    const char *name;
    std::function<void(PostAction &)> earlier;  // what the system partition holds before the run
};

// A run that fails after its recover patch was put in place leaves the system it had: the recover
// patch must be the one that describes it, or none when it had none.
TEST_F(PostAction, FailedPlacementLeavesTheRecoverPatchThatWasThere)
{
    // Three earlier states of the partition, two failures and both head models give twelve rows.
    // Each row checks that a recover patch was made during the run and yet the partition ends as
    // it began, down to whether .vexa exists.
    const SettleCase earlier[] = {
        {"an earlier recover patch", [](PostAction &) {}},
        {"no recover patch", [](PostAction &t) { fs::remove_all(t.sysRoot_ / ".vexa/patch"); }},
        {"no .vexa at all", [](PostAction &t) { fs::remove_all(t.sysRoot_ / ".vexa"); }},
    };
    const PlacementFailureCase failures[] = {
        {"decompression fails",
         [](PostAction &t) {
             t.archive_ = "not an xz archive";
             WriteAll(t.patch_ / "hda1.tgz", t.archive_);
         },
         "", "", 1, "UPDTExecute(/usr/bin/xz -cd "},
        {"checksum line fails", [](PostAction &) {}, "/usr/bin/cksum", "#!/bin/sh\nexit 1\n", 0,
         "Failed to write checksum of "},
    };
    for (const PlacementFailureCase &f : failures) {
        for (const SettleCase &e : earlier) {
            for (const bool dualHead : {true, false}) {
                SCOPED_TRACE(std::string(f.name) + ", " + e.name + (dualHead ? ", dual-head" : ", single"));
                if (!FreshRow()) {
                    return;
                }
                SetModel(false, dualHead);
                e.earlier(*this);
                f.setup(*this);
                // Recorded because Tree returns an empty map both for an empty .vexa and for none
                // at all.
                const bool hadVexa = fs::exists(sysRoot_ / ".vexa");
                const auto before = Tree(sysRoot_ / ".vexa");
                std::unique_ptr<ProgramOverride> override;
                if (!f.program.empty()) {
                    override = std::make_unique<ProgramOverride>(f.program, f.script, root_);
                }

                EXPECT_EQ(Run(f.alwaysDecompress), UPDT_RESULT_PLACEMENT);
                override.reset();
                EXPECT_TRUE(Logged("successfully backup image for System Migration")) << "the recover patch was made";
                EXPECT_TRUE(Logged(f.logged)) << f.logged;
                EXPECT_EQ(fs::exists(sysRoot_ / ".vexa"), hadVexa);
                EXPECT_EQ(Tree(sysRoot_ / ".vexa"), before);
                EXPECT_EQ(gMountCalls.size(), 1u);
                EXPECT_EQ(gUmountCalls, std::vector<std::string>{"/tmpRoot"});
                EXPECT_FALSE(Mounted("/tmpRoot"));
                ExpectNothingPlaced();
            }
        }
    }
}

// Removing the new recover patch after a failed placement may stop half-way (an I/O error, a
// power cut): the earlier one is back in its place first, and the next run clears what is left.
TEST_F(PostAction, RecoverPatchPutBackBeforeTheNewOneIsRemoved)
{
    for (const bool earlier : {true, false}) {
        SCOPED_TRACE(earlier ? "an earlier recover patch" : "no recover patch");
        if (!FreshRow()) {
            return;
        }
        SetModel(false, true);
        if (!earlier) {
            fs::remove_all(Recover());
        }
        const auto before = Tree(sysRoot_ / ".vexa");
        // An archive that is not xz makes the placement fail after the recover patch was put in
        // place.
        archive_ = "not an xz archive";
        WriteAll(patch_ / "hda1.tgz", archive_);
        {
            // Removes one file of the tree it is given, then fails.
            ProgramOverride rm("/bin/rm", "#!/bin/sh\nf=$(find \"$2\" -type f | head -n 1)\n"
                                          "[ -n \"$f\" ] && unlink \"$f\"\nexit 1\n", root_);
            // The script bound over rm removes the first regular file find reports under its
            // second argument, the tree rm was asked to remove, and exits 1, so the run's removal
            // stops after one file.
            EXPECT_EQ(Run(1), UPDT_RESULT_PLACEMENT);
        }
        auto after = Tree(sysRoot_ / ".vexa");
        // Entries under patch.new are dropped before comparing, since the stopped removal may
        // leave the rest of the new patch there.
        std::erase_if(after, [](const auto &entry) { return entry.first.starts_with("patch.new"); });
        EXPECT_EQ(after, before) << "the recover patch that was there, whole, and nothing of the new one in place";

        // The next run, with a good archive, keeps nothing of the half-removed one.
        MakePatch(patch_);
        // MakePatch on the same directory has written a good archive again, from the compression
        // cache.
        ASSERT_EQ(Run(1), UPDT_RESULT_OK);
        // This also proves that what was left of patch.new was cleared, since .vexa may hold only
        // patch.
        ExpectNewRecoverPatch();
    }
}

struct RoomCase {
    const char *name;
    bool oneCopyOnly;  // the partition holds one recover patch but not two
    bool placementFails;
    std::string logged;
};

TEST_F(PostAction, RecoverPatchIsBuiltBesideOnlyWhereTwoFit)
{
    const RoomCase cases[] = {
        {"room for two", false, false, "recover patch built beside the earlier one ("},
        {"room for one", true, false, "no room for the recover patch beside the earlier one ("},
        {"room for one, the placement fails", true, true, "none is left in /tmpRoot/.vexa/patch"},
    };
    for (const RoomCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (!FreshRow()) {
            return;
        }
        SetModel(false, true);
        // The 2M tmpfs hides SetUp's earlier patch; an earlier patch as large as the new one is
        // then written in its place.
        SmallSystemPartition("2M");
        // An earlier recover patch as large as the new one.
        std::uintmax_t copy = 4096;  // its list
        fs::create_directories(sysRoot_ / ".vexa/patch");
        for (const char *name : {"VERSION", "zImage", "rd.bin", "updater"}) {
            const std::uintmax_t size = fs::file_size(patch_ / name);
            WriteAll(sysRoot_ / ".vexa/patch" / name, vxt::PatternBytes(size, 99));
            // Each file is counted in whole 4096-byte blocks. With MakePatch's sizes, VERSION
            // takes 4096, zImage (10919 bytes) 12288, rd.bin (18838) 20480 and updater (26757)
            // 28672, so with the list's 4096 the copy is 69632.
            copy += (size + 4095) / 4096 * 4096;
        }
        WriteAll(sysRoot_ / ".vexa/patch/checksum.vexa", "earlier list\n");
        if (c.oneCopyOnly) {
            // Half a copy left free.
            struct statfs st {};
            ASSERT_EQ(statfs(sysRoot_.c_str(), &st), 0);
            // The free bytes must exceed one copy for the filler to leave half a copy free.
            const std::uintmax_t freeBytes = static_cast<std::uintmax_t>(st.f_bavail) * st.f_bsize;
            ASSERT_GT(freeBytes, copy);
            const int fd = open((sysRoot_ / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            // All free space except half a copy is reserved, e.g. 34816 bytes left for a
            // 69632-byte copy, so the partition holds the earlier patch but not a second one
            // beside it.
            ASSERT_EQ(fallocate(fd, 0, 0, static_cast<off_t>(freeBytes - copy / 2)), 0) << strerror(errno);
            close(fd);
        }
        if (c.placementFails) {
            archive_ = "not an xz archive";
            WriteAll(patch_ / "hda1.tgz", archive_);
        }

        const int rc = Run(1);
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
        // With room for only one copy, the earlier patch had to go before the new one was built,
        // so after a failed placement no patch is left at all.
        if (c.placementFails) {
            EXPECT_EQ(rc, UPDT_RESULT_PLACEMENT);
            EXPECT_TRUE(Names(sysRoot_ / ".vexa").empty()) << "no recover patch of a system not installed";
        } else {
            ASSERT_EQ(rc, UPDT_RESULT_OK);
            ExpectNewRecoverPatch();
        }
        EXPECT_FALSE(Mounted("/tmpRoot"));
    }
}

TEST_F(PostAction, VolumeFullForTheChecksumLineGivesTheArchiveBack)
{
    SetModel(true, false);
    WriteAll(Volume("checksum.vexa"), "1 2 VexaUpgrade.tar 3 4\n");
    // An archive that takes every block the volume has left.
    struct statfs st {};
    ASSERT_EQ(statfs(volume_.c_str(), &st), 0);
    // The archive is exactly as large as the volume's free blocks, so moving it leaves no block
    // for the new list; its write may fail short or outright, hence the two accepted messages.
    archive_ = vxt::PatternBytes(static_cast<size_t>(st.f_bsize) * st.f_bavail, 77);
    WriteAll(patch_ / "hda1.tgz", archive_);

    EXPECT_EQ(Run(0), UPDT_RESULT_PLACEMENT);
    EXPECT_TRUE(Logged("writing unequal bytes to file") || Logged("Failed to write checksum.vexa"));
    ExpectNothingPlaced();
    EXPECT_EQ(ReadAll(Volume("checksum.vexa")), "1 2 VexaUpgrade.tar 3 4\n");
    EXPECT_EQ(Names(volume_), std::set<std::string>{"checksum.vexa"}) << "no temporary list left";
}

TEST_F(PostAction, VolumeWithoutInodesForTheListNamesTheList)
{
    SetModel(true, false);
    // Room for the root, the former list and the archive: none for a new list.
    ASSERT_EQ(umount2(volume_.c_str(), MNT_DETACH), 0);
    // nr_inodes=3 limits how many inodes the tmpfs can hold, and the former list written next
    // takes one of them.
    ASSERT_EQ(mount("vxt-volume", volume_.c_str(), "tmpfs", 0, "size=16M,nr_inodes=3"), 0) << strerror(errno);
    WriteAll(Volume("checksum.vexa"), "1 2 VexaUpgrade.tar 3 4\n");

    EXPECT_EQ(Run(0), UPDT_RESULT_PLACEMENT);
    // The log must name the list's path on the volume.
    EXPECT_TRUE(Logged("Failed to open file " + Volume("checksum.vexa").string()));
    ExpectNothingPlaced();
    EXPECT_EQ(ReadAll(Volume("checksum.vexa")), "1 2 VexaUpgrade.tar 3 4\n");
}

TEST_F(PostAction, ArchiveOfTwoGigabytesOrMoreGetsA64BitPosition)
{
    SetModel(true, false);
    // The patch on the volume itself, as "upd@te" is: the move is a rename.
    MakePatch(fs::path(volume_) / "upd@te");
    // 2^31 + 4096 + 5 bytes, so the size alone passes INT_MAX; ftruncate leaves the file sparse.
    const int64_t size = (int64_t{1} << 31) + 4096 + 5;
    {
        // Opened without O_CREAT, since MakePatch has already written hda1.tgz; this replaces its
        // content.
        const int fd = open((patch_ / "hda1.tgz").c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        // The first draw of a generator seeded here is where the sample is taken.
        srandom(7);
        const int64_t offset = static_cast<int64_t>(random()) % size;
        const unsigned char bytes[4] = {0x11, 0x22, 0x33, 0x44};
        ASSERT_EQ(pwrite(fd, bytes, sizeof bytes, offset), 4);
        close(fd);
    }
    // The stand-in would read all of it; a fixed answer is enough here.
    ProgramOverride cksum("/usr/bin/cksum", "#!/bin/sh\necho \"4242 " + std::to_string(size) + " $3\"\n", root_);
    // The cksum script above prints a fixed checksum, the archive's size and its third argument.
    // The test draws the same first value to know where the sample falls, then seeds with 7 again
    // so the run's own first draw is that value; without the second srandom the run would take the
    // generator's second draw.
    srandom(7);
    const int64_t offset = static_cast<int64_t>(random()) % size;
    srandom(7);

    ASSERT_EQ(Run(0), UPDT_RESULT_OK);
    // The line holds the checksum and size from cksum, the name, the sample position offset +
    // size, and the sum of the four sample bytes, 17 + 34 + 51 + 68 = 170.
    EXPECT_EQ(ReadAll(Volume("checksum.vexa")), "4242 " + std::to_string(size) + " VexaUpgrade.tar.gz " +
                                                    std::to_string(offset + size) + " " +
                                                    std::to_string(0x11 + 0x22 + 0x33 + 0x44) + "\n");
    EXPECT_GT(offset + size, int64_t{INT_MAX});
    // The sparse 2 GiB archive is removed before TearDown.
    fs::remove(Volume("VexaUpgrade.tar.gz"));
}

// The archive's line verifies with the library's own check whatever the archive's size: the
// sample position (offset plus size) passes 2^31 - 1 for many draws from 1 GiB on and for every
// draw from 2 GiB on. The archives are sparse, with random bytes where the sample falls.
TEST_F(PostAction, ArchiveLineOfEverySizeVerifies)
{
    constexpr int64_t kGiB = int64_t{1} << 30;
    const struct {
        const char *name;
        int64_t size;
    } sizes[] = {{"1 GiB", kGiB}, {"1.5 GiB", kGiB + kGiB / 2}, {"1.9 GiB", kGiB * 19 / 10}, {"3 GiB", 3 * kGiB}};
    // The first row runs on gtest's set-up, so only later rows call FreshRow.
    bool first = true;
    for (const auto &archive : sizes) {
        int beyond = 0;  // draws whose position passes 2^31 - 1
        for (unsigned seed : {1U, 2U, 3U, 4U}) {
            SCOPED_TRACE(std::string(archive.name) + ", draw " + std::to_string(seed));
            if (!first && !FreshRow()) {
                return;
            }
            first = false;
            SetModel(true, false);
            MakePatch(fs::path(volume_) / "upd@te");  // on the volume: the move is a rename
            srandom(seed);
            int64_t offset = static_cast<int64_t>(random()) % archive.size;
            // A draw in the last three bytes is moved back by four, so all four sample bytes lie
            // inside the file.
            if (offset + 3 >= archive.size) {
                offset -= 4;
            }
            const std::string bytes = vxt::PatternBytes(4, seed);
            {
                const int fd = open((patch_ / "hda1.tgz").c_str(), O_WRONLY | O_TRUNC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(ftruncate(fd, archive.size), 0);
                ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), 4);
                close(fd);
            }
            // The stand-in would read all of it; writer and check use the same fixed answer.
            Override("/usr/bin/cksum", "#!/bin/sh\necho \"4242 " + std::to_string(archive.size) + " $3\"\n");
            // Seeded again right before the run so the run draws the offset the test drew above.
            srandom(seed);

            ASSERT_EQ(Run(0), UPDT_RESULT_OK);
            const auto words = Words(ReadAll(Volume("checksum.vexa")));
            ASSERT_EQ(words.size(), 5u);
            // The fourth word is the sample position, offset + size.
            ASSERT_EQ(std::stoll(words[3]), offset + archive.size) << "the sample is where the bytes are";
            // Counts positions above 2^31 - 1 among the four draws of this size.
            beyond += offset + archive.size > INT32_MAX;
            EXPECT_EQ(VLIBCCksumListVerify(volume_.c_str()), 0);

            // One byte changed at the sample.
            const int fd = open(Volume("VexaUpgrade.tar.gz").c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            // XOR with a non-zero value always changes the byte, so the sample's sum no longer
            // matches.
            const char changed = static_cast<char>(bytes[1] ^ 0x5A);
            EXPECT_EQ(pwrite(fd, &changed, 1, offset + 1), 1);
            close(fd);
            // The changed byte lies only inside the sample, so a checksum error here shows the
            // verifier reads the sample at the listed position.
            EXPECT_EQ(VLIBCCksumListVerify(volume_.c_str()), VLIBC_ERR_CHECKSUM);
        }
        // 1 GiB is left out: an offset below 2^30 plus 2^30 is at most 2^31 - 1 and never passes
        // it, while at 3 GiB every draw does.
        if (archive.size > kGiB) {
            EXPECT_GT(beyond, 0) << archive.name << ": no draw reached past 2^31 - 1";
        }
    }
}

TEST_F(PostAction, WithoutArchiveThePackagesAreStillMoved)
{
    // Without hda1.tgz there is no archive to decompress or move, and the former list stays as
    // written.
    SetModel(true, false);
    fs::remove(patch_ / "hda1.tgz");
    WriteAll(Volume("checksum.vexa"), "1 2 VexaUpgrade.tar 3 4\n");
    ASSERT_EQ(Run(1), UPDT_RESULT_OK);
    ExpectPackagesMoved();
    EXPECT_FALSE(fs::exists(Volume("VexaUpgrade.tar")));
    EXPECT_FALSE(fs::exists(Volume("VexaUpgrade.tar.gz")));
    EXPECT_EQ(ReadAll(Volume("checksum.vexa")), "1 2 VexaUpgrade.tar 3 4\n");
}

TEST_F(PostAction, PackagesThatCannotBeMovedAreOnlyLogged)
{
    SetModel(true, false);
    fs::remove(patch_ / "hda1.tgz");
    // A read-only volume makes every move fail; the run still returns OK and only logs them.
    MountVolume("16M", true);
    ASSERT_EQ(Run(1), UPDT_RESULT_OK);
    for (const char *line : {"mv packages to %V/VexaUpgradePackages fail.",
                             "mv indexdb.txz to %V/VexaUpgradeIndexdb.txz fail.",
                             "mv vexahdpack_img.txz to %V/VexaUpgradeVexahdpackImg.txz fail."}) {
        std::string text = line;
        // %V stands for the volume path in each expected message.
        text.replace(text.find("%V"), 2, volume_);
        EXPECT_TRUE(Logged(text)) << text;
    }
    EXPECT_TRUE(fs::exists(patch_ / "packages/a.spk"));
    EXPECT_TRUE(fs::exists(patch_ / "indexdb.txz"));
    EXPECT_TRUE(fs::exists(patch_ / "vexahdpack_img.txz"));
}

struct EarlierPlacementCase {
    const char *name;
    std::function<void(PostAction &)> setup;
};

// Each row leaves something of an earlier run at a placed name: a packages directory with content,
// a link to a directory, or directories at the archive names with a file at the packages name.
// Afterwards each name holds only the new item, and nothing reached the linked directory.
TEST_F(PostAction, WhatAnEarlierRunPlacedIsReplacedNotEntered)
{
    const EarlierPlacementCase cases[] = {
        {"packages directory",
         [](PostAction &t) {
             fs::create_directories(t.Volume("VexaUpgradePackages/old"));
             WriteAll(t.Volume("VexaUpgradePackages/old.spk"), "stale");
         }},
        {"link to a directory at the packages",
         [](PostAction &t) {
             fs::create_directories(t.root_ / "elsewhere");
             fs::create_directory_symlink(t.root_ / "elsewhere", t.Volume("VexaUpgradePackages"));
         }},
        {"directories at the archives",
         [](PostAction &t) {
             fs::create_directories(t.Volume("VexaUpgradeIndexdb.txz/x"));
             fs::create_directories(t.Volume("VexaUpgradeVexahdpackImg.txz"));
             WriteAll(t.Volume("VexaUpgradePackages"), "a file");
         }},
    };
    for (const EarlierPlacementCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (!FreshRow()) {
            return;
        }
        SetModel(true, false);
        c.setup(*this);

        ASSERT_EQ(Run(1), UPDT_RESULT_OK);
        ExpectPackagesMoved();
        EXPECT_EQ(Names(Volume("VexaUpgradePackages")), (std::set<std::string>{"a.spk", "VERSION"}));
        EXPECT_FALSE(fs::is_symlink(Volume("VexaUpgradePackages")));
        EXPECT_TRUE(fs::is_regular_file(Volume("VexaUpgradeIndexdb.txz")));
        EXPECT_TRUE(fs::is_regular_file(Volume("VexaUpgradeVexahdpackImg.txz")));
        EXPECT_TRUE(Tree(root_ / "elsewhere").empty()) << "nothing moved through a link";
    }
}

// Every name the post-action places is filled, beside three it does not own. Removal must delete
// the placed files, keep checksum.vexa, the ".old" archive and user.doc, and rename the non-empty
// packages directory with an ".old" suffix.
TEST_F(PostAction, RemovalTakesWhatWasPlacedAndKeepsTheRest)
{
    for (const char *name : {"VexaUpgrade.tar", "VexaUpgrade.tar.gz", "VexaUpgradeIndexdb.txz",
                             "VexaUpgradeVexahdpackImg.txz", "checksum.vexa", "VexaUpgrade.tar.old", "user.doc"}) {
        WriteAll(Volume(name), name);
    }
    fs::create_directories(Volume("VexaUpgradePackages/sub"));
    WriteAll(Volume("VexaUpgradePackages/sub/a.spk"), "a");

    UPDTRemoveUpgradeFiles();
    EXPECT_EQ(Names(volume_),
              (std::set<std::string>{"checksum.vexa", "VexaUpgrade.tar.old", "user.doc", "VexaUpgradePackages.old"}));
    EXPECT_EQ(ReadAll(Volume("VexaUpgradePackages.old/sub/a.spk")), "a") << "a directory with content steps aside";

    // Nothing left to remove: nothing fails.
    const size_t before = vxt::SandboxSyslogLines().size();
    // The syslog line count must not change, so a second removal with nothing left reports nothing
    // at all.
    UPDTRemoveUpgradeFiles();
    EXPECT_EQ(vxt::SandboxSyslogLines().size(), before);
}

// What can stand at a name the packages step places an item at, and what must stay of it.
struct StandingCase {
    const char *name;
    // Puts something at the volume's path target; returns the files (path, content) that are not
    // an earlier run's and must still be there afterwards.
    std::function<std::map<fs::path, std::string>(PostAction &, const fs::path &target)> setup;
    bool placed;  // the new item takes the name
};

// Seven standing cases at each of three names give 21 rows; the archive is removed from the patch
// so only the packages step places anything.
TEST_F(PostAction, PackagesStepTakesANameOnlyFromWhatAnEarlierRunLeft)
{
    using Kept = std::map<fs::path, std::string>;
    const StandingCase cases[] = {
        {"an earlier run's item",
         [](PostAction &, const fs::path &target) {
             if (target.filename() == "VexaUpgradePackages") {
                 fs::create_directories(target / "old");
                 WriteAll(target / "old.spk", "an earlier run's package");
             } else {
                 // At an archive name a plain file counts as an earlier run's and is replaced,
                 // keeping nothing.
                 WriteAll(target, "an earlier run's archive");
             }
             return Kept{};
         },
         true},
        {"a file",
         [](PostAction &, const fs::path &target) {
             WriteAll(target, "a file");
             // A file where a directory is placed is not a run's: it steps aside.
             return target.filename() == "VexaUpgradePackages"
                        ? Kept{{target.string() + ".old", "a file"}}
                        : Kept{};
         },
         true},
        {"a link to a non-empty directory",
         [](PostAction &t, const fs::path &target) {
             const fs::path elsewhere = t.root_ / "elsewhere";
             fs::create_directories(elsewhere / "sub");
             WriteAll(elsewhere / "mine.txt", "mine");
             WriteAll(elsewhere / "sub/deep.txt", "deep");
             fs::create_directory_symlink(elsewhere, target);
             // The link is replaced, and every file of the directory it named must stay, including
             // one a level down.
             return Kept{{elsewhere / "mine.txt", "mine"}, {elsewhere / "sub/deep.txt", "deep"}};
         },
         true},
        {"a mount point holding a file",
         [](PostAction &t, const fs::path &target) {
             fs::create_directories(target);
             // EXPECT is used because ASSERT needs a function returning void, and this lambda
             // returns the kept files.
             EXPECT_EQ(mount("vxt-usb", target.c_str(), "tmpfs", 0, "size=1M"), 0) << strerror(errno);
             // Recorded in mounts_ so the row's loop below, or TearDown, detaches it.
             t.mounts_.push_back(target);
             WriteAll(target / "holiday.jpg", "a photo");
             return Kept{{target / "holiday.jpg", "a photo"}};
         },
         false},
        {"a bind mount of a directory of the volume",
         [](PostAction &t, const fs::path &target) {
             const fs::path shared = fs::path(t.volume_) / "shared";
             fs::create_directories(shared);
             WriteAll(shared / "doc.txt", "a document");
             fs::create_directories(target);
             EXPECT_EQ(mount(shared.c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0) << strerror(errno);
             t.mounts_.push_back(target);
             // The bind sits on the same file system as the volume, yet it must still be left
             // alone as a mount point; its document must stay both in the shared directory and
             // through the mount.
             return Kept{{shared / "doc.txt", "a document"}, {target / "doc.txt", "a document"}};
         },
         false},
        {"an empty directory",
         [](PostAction &, const fs::path &target) {
             fs::create_directories(target);
             return Kept{};
         },
         true},
        {"a directory of the user's own",
         [](PostAction &, const fs::path &target) {
             fs::create_directories(target / "sub");
             WriteAll(target / "sub/mine.txt", "mine");
             // A directory with content moves aside with an ".old" suffix, and the user's file is
             // found there afterwards.
             return Kept{{target.string() + ".old/sub/mine.txt", "mine"}};
         },
         true},
    };
    struct Item {
        const char *source;  // in the patch
        const char *target;  // on the volume
        std::string content; // of the new item's one file (the packages: "a.spk")
    };
    const Item items[] = {
        {"packages", "VexaUpgradePackages", vxt::PatternBytes(2000, 43)},
        {"indexdb.txz", "VexaUpgradeIndexdb.txz", vxt::PatternBytes(900, 40)},
        {"vexahdpack_img.txz", "VexaUpgradeVexahdpackImg.txz", vxt::PatternBytes(1200, 41)},
    };
    for (const StandingCase &c : cases) {
        for (const Item &item : items) {
            SCOPED_TRACE(std::string(c.name) + " at " + item.target);
            if (!FreshRow()) {
                return;
            }
            SetModel(true, false);
            // Without the archive only the packages step places anything, so the row checks one
            // item's handling alone.
            fs::remove(patch_ / "hda1.tgz");
            const fs::path target = Volume(item.target);
            const Kept kept = c.setup(*this, target);

            ASSERT_EQ(Run(0), UPDT_RESULT_OK);
            // The packages item is a directory, so its content is read from the a.spk inside it.
            const fs::path newFile = item.source == std::string("packages") ? target / "a.spk" : target;
            if (c.placed) {
                EXPECT_FALSE(fs::is_symlink(target));
                EXPECT_EQ(ReadAll(newFile), item.content) << "the new item is in place";
                EXPECT_FALSE(fs::exists(patch_ / item.source));
            } else {
                EXPECT_TRUE(fs::exists(patch_ / item.source)) << "the item stays in the patch";
                EXPECT_TRUE(fs::is_directory(target));
                EXPECT_FALSE(fs::exists(target / "a.spk")) << "nothing moved into the mount";
                EXPECT_FALSE(fs::exists(target / item.source)) << "nothing moved into the mount";
                EXPECT_TRUE(Mounted(target.string()));
                EXPECT_TRUE(Logged(target.string() + " is a mount point, left alone"));
                // The refusal must show both in the syslog and in the update log file.
                EXPECT_TRUE(Logged("mv " + std::string(item.source) + " to " + volume_ + "/" + item.target + " fail."));
                EXPECT_NE(ReadAll("/var/log/vexaupdate.log").find(target.string() + " is a mount point"),
                          std::string::npos);
            }
            for (const auto &[path, content] : kept) {
                EXPECT_EQ(ReadAll(path), content) << path;
            }
            // Detached at the end of each row, so this row's mounts do not sit under the next one.
            for (const fs::path &mount : mounts_) {
                umount2(mount.c_str(), MNT_DETACH);
            }
            mounts_.clear();
        }
    }
}

// What can stand at the name the root archive is placed at: the archive takes the name from what
// an earlier run left, and nothing else is written through, moved into or lost.
struct ArchiveNameCase {
    const char *name;
    int alwaysDecompress;  // 1: placed as "VexaUpgrade.tar", 0: moved as "VexaUpgrade.tar.gz"
    // Puts something at target; returns the files (path, content) that must still be there.
    std::function<std::map<fs::path, std::string>(PostAction &, const fs::path &target)> setup;
    bool placed;  // else the placement fails and the patch keeps its archive
};

TEST_F(PostAction, ArchiveNameIsTakenWithoutWritingThroughOrLosingWhatStoodThere)
{
    using Kept = std::map<fs::path, std::string>;
    // The case lambdas are shared between the decompressed and the moved rows; each returns the
    // files that must keep their content.
    const auto linkToFile = [](PostAction &t, const fs::path &target) {
        WriteAll(t.root_ / "mine.txt", "mine");
        fs::create_symlink(t.root_ / "mine.txt", target);
        return Kept{{t.root_ / "mine.txt", "mine"}};
    };
    // A hard link shares its inode with mine.txt, so writing the archive into the existing file
    // would change mine.txt too; the archive must take the name as a new file.
    const auto hardLink = [](PostAction &t, const fs::path &target) {
        WriteAll(t.Volume("mine.txt"), "mine");
        fs::create_hard_link(t.Volume("mine.txt"), target);
        return Kept{{t.Volume("mine.txt"), "mine"}};
    };
    const auto fullDirectory = [](PostAction &, const fs::path &target) {
        fs::create_directories(target / "sub");
        WriteAll(target / "sub/mine.txt", "mine");
        return Kept{{target.string() + ".old/sub/mine.txt", "mine"}};
    };
    const auto linkToDirectory = [](PostAction &t, const fs::path &target) {
        fs::create_directories(t.root_ / "elsewhere");
        WriteAll(t.root_ / "elsewhere/mine.txt", "mine");
        fs::create_directory_symlink(t.root_ / "elsewhere", target);
        return Kept{{t.root_ / "elsewhere/mine.txt", "mine"}};
    };
    const auto mountPoint = [](PostAction &t, const fs::path &target) {
        fs::create_directories(target);
        EXPECT_EQ(mount("vxt-usb", target.c_str(), "tmpfs", 0, "size=1M"), 0) << strerror(errno);
        t.mounts_.push_back(target);
        WriteAll(target / "holiday.jpg", "a photo");
        return Kept{{target / "holiday.jpg", "a photo"}};
    };
    const ArchiveNameCase cases[] = {
        {"an earlier run's archive, decompressed", 1,
         [](PostAction &, const fs::path &target) {
             WriteAll(target, "an earlier run's archive");
             return Kept{};
         },
         true},
        {"a link to a file, decompressed", 1, linkToFile, true},
        {"a link to a file, moved", 0, linkToFile, true},
        {"a hard link of a file, decompressed", 1, hardLink, true},
        {"a directory with content, decompressed", 1, fullDirectory, true},
        {"a directory with content, moved", 0, fullDirectory, true},
        {"a link to a directory, decompressed", 1, linkToDirectory, true},
        {"a link to a directory, moved", 0, linkToDirectory, true},
        {"a mount point, decompressed", 1, mountPoint, false},
        {"a mount point, moved", 0, mountPoint, false},
    };
    for (const ArchiveNameCase &c : cases) {
        SCOPED_TRACE(c.name);
        if (!FreshRow()) {
            return;
        }
        SetModel(true, false);
        const fs::path target = Volume(c.alwaysDecompress ? "VexaUpgrade.tar" : "VexaUpgrade.tar.gz");
        const Kept kept = c.setup(*this, target);

        const int rc = Run(c.alwaysDecompress);
        if (c.placed) {
            EXPECT_EQ(rc, UPDT_RESULT_OK);
            // symlink_status does not follow a link, so a link left at the name fails this even
            // when it points at a regular file.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
            ExpectArchivePlaced(c.alwaysDecompress != 0);
        } else {
            EXPECT_EQ(rc, UPDT_RESULT_PLACEMENT);
            EXPECT_TRUE(Logged(target.string() + " is a mount point, left alone"));
            EXPECT_EQ(ReadAll(patch_ / "hda1.tgz"), archive_) << "the patch keeps its archive";
            EXPECT_EQ(Names(target), std::set<std::string>{"holiday.jpg"}) << "nothing placed into the mount";
        }
        for (const auto &[path, content] : kept) {
            const std::string now = ReadAll(path);
            // The message shows the size instead of the content, since a file written through
            // could hold the whole archive.
            EXPECT_TRUE(now == content) << path << " holds " << now.size() << " bytes, not \"" << content << "\"";
        }
        // Only the link-to-directory rows create elsewhere; it must hold nothing but mine.txt.
        if (fs::exists(root_ / "elsewhere")) {
            EXPECT_EQ(Names(root_ / "elsewhere"), std::set<std::string>{"mine.txt"}) << "nothing moved through a link";
        }
        for (const fs::path &mount : mounts_) {
            umount2(mount.c_str(), MNT_DETACH);
        }
        mounts_.clear();
    }
}

// The rollback's removal never enters a mount point or what a link names.
TEST_F(PostAction, RemovalLeavesMountsAndWhatLinksName)
{
    fs::create_directories(Volume("VexaUpgradePackages"));
    // The packages name becomes a tmpfs mount holding a user's photo; removal must leave it and
    // log it as a mount point.
    ASSERT_EQ(mount("vxt-usb", Volume("VexaUpgradePackages").c_str(), "tmpfs", 0, "size=1M"), 0) << strerror(errno);
    mounts_.push_back(Volume("VexaUpgradePackages"));
    WriteAll(Volume("VexaUpgradePackages/holiday.jpg"), "a photo");
    fs::create_directories(root_ / "elsewhere");
    WriteAll(root_ / "elsewhere/mine.txt", "mine");
    // The indexdb name is a link to a directory outside the volume that holds mine.txt.
    fs::create_directory_symlink(root_ / "elsewhere", Volume("VexaUpgradeIndexdb.txz"));
    WriteAll(Volume("VexaUpgrade.tar"), "this run's archive");

    UPDTRemoveUpgradeFiles();
    EXPECT_EQ(ReadAll(Volume("VexaUpgradePackages/holiday.jpg")), "a photo");
    EXPECT_TRUE(Logged(Volume("VexaUpgradePackages").string() + " is a mount point, left alone"));
    // symlink_status checks the link itself: the link must be gone, while the directory it named
    // keeps mine.txt.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Volume("VexaUpgradeIndexdb.txz"))));
    EXPECT_EQ(ReadAll(root_ / "elsewhere/mine.txt"), "mine");
    EXPECT_FALSE(fs::exists(Volume("VexaUpgrade.tar")));
}

}  // namespace
