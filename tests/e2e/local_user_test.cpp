// What a local unprivileged user (uid 1000) can do to a run of the real updater as root: put a
// patch of their own where the run takes its patch, hold the progress file, or leave a FIFO where
// the run reads an image. Every run goes through "timeout", so a run that blocks fails the test
// instead of hanging the suite.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "vxtesting/appliance.h"
#include "vxtesting/cksum_list.h"
#include "vxtesting/emulation.h"
#include "vxtesting/flash.h"
#include "vxtesting/sfdisk_standin.h"
#include "vxtesting/test_data.h"

namespace fs = std::filesystem;

namespace {

constexpr uid_t kUser = 1000;
constexpr char kProgress[] = "/tmp/update.progress";

// The updater started under argv0, killed after two minutes should it block.
vxt::RunResult RunBounded(vxt::Appliance &a, const std::string &argv0, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "120", "/bin/bash", "-c",
                                     "exec -a \"$0\" \"$@\"", argv0, VXT_UPDATER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return a.Run(argv);
}

std::string ReadFromImage(const fs::path &image, const std::string &path)
{
    const std::string command = "/usr/sbin/debugfs -R 'cat " + path + "' " + image.string() + " 2>/dev/null";
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
            out.append(buffer, n);
        }
        pclose(pipe);
    }
    return out;
}

void GiveToUser(const vxt::Appliance &a, const std::string &path)
{
    ASSERT_EQ(lchown(a.UpperPath(path).c_str(), kUser, kUser), 0) << path;
}

// An eMMC model whose boot partition (an ext2 image) holds the installed kernel and ramdisk, and
// a patch in dir whose images would install and verify; without a FIS directory the run then
// stops with 18.
class EmmcAppliance {
public:
    explicit EmmcAppliance(const std::string &dir) : dir_(dir)
    {
        const fs::path content = work_ / "boot";
        fs::create_directories(content);
        std::ofstream(content / "zImage") << kInstalledZImage;
        std::ofstream(content / "rd.gz") << "installed rd.gz" << vxt::PatternBytes(3000, 5);
        std::ofstream(content / "checksum.vexa") << "";
        image_ = vxt::Appliance::MakeExtImage("ext2", "8M", content);
        const vxt::CksumLine rdLine = vxt::CksumLineMake(content, "rd.gz");

        a.AddVolume("/volume1");
        vxt::InstallRelease(a);
        a.SetCapability("support_emmc_boot", "yes");
        a.AddBlockDevice(image_, "sda4");
        a.InstallProgram(VXT_CKSUM_STANDIN, "/usr/bin/cksum");
        vxt::SetPatchVersion(a, dir, "vexa_alpine_vx1618+",
                             {{"extractsize", "1000"},
                              {"packageextractsize", "10"},
                              {"indexdbextractsize", "10"},
                              {"vexahdpackimgextractsize", "10"}});
        a.WriteFile(dir + "/zImage", kNewZImage);
        const vxt::CksumLine zLine = vxt::CksumLineMake(a.UpperPath(dir), "zImage");
        a.WriteFile(dir + "/rd.bin", "new rd.bin" + vxt::PatternBytes(4000, 6));
        a.WriteFile(dir + "/checksum.vexa", zLine.Text() + rdLine.Text());
    }

    // The kernel the boot partition holds after the run.
    std::string BootZImage() const { return ReadFromImage(image_, "/zImage"); }

    static inline const std::string kInstalledZImage = "installed zImage" + vxt::PatternBytes(3000, 3);
    static inline const std::string kNewZImage = "new zImage" + vxt::PatternBytes(5000, 4);

    vxt::TempDir work_{"local-user-emmc"};
    vxt::Appliance a;
    std::string dir_;
    fs::path image_;
};

}  // namespace

// A patch that anyone but root could have put in place or changed is refused before anything is
// read from it: nothing is written to the boot partition, the result is 4 and the log names the
// path and its owner. Root's own patches, also one in sticky /tmp, still install.
TEST(LocalUser, PatchOthersCouldHaveWrittenIsNeverInstalled)
{
    VXT_REQUIRE_ROOT();
    struct Row {
        const char *name;
        std::string dir;
        std::string argv0;
        std::function<void(vxt::Appliance &, const std::string &dir)> taint;
        std::string refusal;   // empty: the patch installs
    };
    const Row rows[] = {
        {"the user's patch directory in /tmp, updater -g started by its bare name", "/tmp/upd@te", "updater",
         [](vxt::Appliance &a, const std::string &dir) {
             for (const char *name : {"", "/zImage", "/rd.bin", "/checksum.vexa", "/VERSION"}) {
                 GiveToUser(a, dir + name);
             }
         },
         "refused the patch: /tmp/upd@te is owned by uid 1000 with mode 0755"},
        {"a kernel of the user in root's patch", "/volume1/upd@te", "/volume1/upd@te/updater",
         [](vxt::Appliance &a, const std::string &dir) { GiveToUser(a, dir + "/zImage"); },
         "refused the patch: /volume1/upd@te/zImage is owned by uid 1000 with mode 0644"},
        {"a list anyone may write", "/volume1/upd@te", "/volume1/upd@te/updater",
         [](vxt::Appliance &a, const std::string &dir) {
             ASSERT_EQ(chmod(a.UpperPath(dir + "/checksum.vexa").c_str(), 0666), 0);
         },
         "refused the patch: /volume1/upd@te/checksum.vexa is owned by uid 0 with mode 0666"},
        {"a patch directory its group may write", "/volume1/upd@te", "/volume1/upd@te/updater",
         [](vxt::Appliance &a, const std::string &dir) { ASSERT_EQ(chmod(a.UpperPath(dir).c_str(), 0775), 0); },
         "refused the patch: /volume1/upd@te is owned by uid 0 with mode 0775"},
        {"a directory above the patch that the user owns", "/volume1/user/upd@te", "/volume1/user/upd@te/updater",
         [](vxt::Appliance &a, const std::string &) { GiveToUser(a, "/volume1/user"); },
         "refused the patch: /volume1/user, owned by uid 1000 with mode 0755, lets others replace "
         "/volume1/user/upd@te (uid 0)"},
        {"root's link to a kernel of the user", "/volume1/upd@te", "/volume1/upd@te/updater",
         [](vxt::Appliance &a, const std::string &dir) {
             a.WriteFile("/volume1/kernel", EmmcAppliance::kNewZImage);
             GiveToUser(a, "/volume1/kernel");
             fs::remove(a.UpperPath(dir + "/zImage"));
             a.Symlink("/volume1/kernel", dir + "/zImage");
         },
         "refused the patch: /volume1/upd@te/zImage -> /volume1/kernel is owned by uid 1000"},
        {"a package of the user", "/volume1/upd@te", "/volume1/upd@te/updater",
         [](vxt::Appliance &a, const std::string &dir) {
             a.WriteFile(dir + "/packages/a.spk", "package");
             GiveToUser(a, dir + "/packages/a.spk");
         },
         "refused the patch: /volume1/upd@te/packages/a.spk is owned by uid 1000"},
        {"root's patch directory in sticky /tmp", "/tmp/upd@te", "updater", nullptr, ""},
        {"root's patch with root's link to root's kernel", "/volume1/upd@te", "/volume1/upd@te/updater",
         [](vxt::Appliance &a, const std::string &dir) {
             a.WriteFile("/volume1/kernel", EmmcAppliance::kNewZImage);
             fs::remove(a.UpperPath(dir + "/zImage"));
             a.Symlink("/volume1/kernel", dir + "/zImage");
         },
         ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EmmcAppliance e(row.dir);
        if (row.taint) {
            row.taint(e.a, row.dir);
        }

        const vxt::RunResult r = RunBounded(e.a, row.argv0, {"-g"});

        if (row.refusal.empty()) {
            EXPECT_EQ(r.status, 18) << r.err;
            EXPECT_FALSE(vxt::AnyLineHas(r.syslog, "refused the patch"));
            EXPECT_TRUE(e.BootZImage() == EmmcAppliance::kNewZImage) << "the new kernel is installed";
            continue;
        }
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_TRUE(vxt::AnyLineHas(r.syslog, row.refusal)) << row.refusal;
        EXPECT_TRUE(e.a.ReadFile(kProgress).starts_with("A:-4:")) << e.a.ReadFile(kProgress);
        EXPECT_FALSE(vxt::AnyLineHas(r.syslog, "==== Start flash update ===="));
        EXPECT_TRUE(e.BootZImage() == EmmcAppliance::kInstalledZImage) << "the boot partition keeps its kernel";
    }
}

// A FIFO where the run takes an image, its list or the boot-loader script: the step that would
// read it fails at once with its result, and the boot partition keeps its images.
TEST(LocalUser, FifoInThePatchFailsItsStepAtOnce)
{
    VXT_REQUIRE_ROOT();
    struct Row {
        const char *file;
        int status;
        std::string line;
    };
    const Row rows[] = {
        {"zImage", 19, "refused to read zImage: a FIFO stands where a regular file is expected"},
        {"rd.bin", 19, "refused to read rd.bin: a FIFO stands where a regular file is expected"},
        {"vendor", 19, "refused to read vendor: a FIFO stands where a regular file is expected"},
        {"checksum.vexa", 16, "refused to read checksum.vexa: a FIFO stands where a regular file is expected"},
        {"uboot_do_upd.sh", 19, "refused to read uboot_do_upd.sh: a FIFO stands where a regular file is expected"},
    };
    const std::string dir = "/volume1/upd@te";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.file);
        EmmcAppliance e(dir);
        const fs::path at = e.a.UpperPath(dir + "/" + row.file);
        fs::remove(at);
        ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);

        const vxt::RunResult r = RunBounded(e.a, dir + "/updater", {"-g"});

        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_TRUE(vxt::AnyLineHas(r.syslog, row.line)) << row.line;
        EXPECT_TRUE(e.BootZImage() == EmmcAppliance::kInstalledZImage) << "the boot partition keeps its kernel";
    }
}

// Whatever stands at the progress file's name, a failed run ends with its failure line in a file
// of root's own with no other name, which only root writes. What another user planted, a file of
// root's that others may write, a file whose lock someone holds (a read-only descriptor is enough
// to hold it) and a second name of another file of root's are replaced, and another user's
// directory steps aside; each is logged once with what stood there, and the file they named stays
// as it was. Root's own file that nobody holds is still rewritten in place.
TEST(LocalUser, ProgressFileOfAnotherUserNeverShowsAFailedRunAsCompleted)
{
    VXT_REQUIRE_ROOT();
    const std::string asUser = "/usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups ";
    // A command that takes the lock and keeps it, started in the background; the run waits until
    // it holds the lock.
    const auto held = [](const std::string &holder) {
        return holder + " & i=0; while [ ! -e /tmp/held ]; do i=$((i+1)); [ $i -gt 600 ] && exit 99; "
                        "sleep 0.1; done; ";
    };
    struct Row {
        const char *name;
        std::function<void(vxt::Appliance &)> plant;
        std::string before;     // run in the appliance just before the updater
        std::string replaced;   // the one log line; empty: written in place, nothing logged
        std::string progress;   // the progress file after the run
        std::string kept;       // a file that must keep the content "R:0:      secret"
    };
    const auto completed = [](vxt::Appliance &a) { a.WriteFile(kProgress, "R:0:      "); };
    const Row rows[] = {
        {"the user's file, which the user holds locked",
         [&](vxt::Appliance &a) {
             completed(a);
             GiveToUser(a, kProgress);
         },
         held(asUser + "/usr/bin/flock /tmp/update.progress -c 'touch /tmp/held; exec sleep 300'"),
         "replaced /tmp/update.progress (uid 1000, mode 0100644, 1 links): it is not the updater's own",
         "A:-7:      ", ""},
        {"root's file of a completed run, which the user holds locked read-only", completed,
         held(asUser + "/bin/bash -c 'exec 3</tmp/update.progress && /usr/bin/flock 3 && touch /tmp/held && "
                       "exec sleep 300'"),
         "replaced /tmp/update.progress (uid 0, mode 0100644, 1 links): its lock is held by another process",
         "A:-7:      ", ""},
        {"root's file, which another process of root's holds locked",
         [](vxt::Appliance &a) { a.WriteFile(kProgress, "C:100:      "); },
         held("/usr/bin/flock /tmp/update.progress -c 'touch /tmp/held; exec sleep 300'"),
         "replaced /tmp/update.progress (uid 0, mode 0100644, 1 links): its lock is held by another process",
         "A:-7:      ", ""},
        {"a second name of another file of root's",
         [](vxt::Appliance &a) { a.WriteFile("/tmp/root-only", "R:0:      secret", 0600); },
         "ln /tmp/root-only /tmp/update.progress || exit 98; ",
         "replaced /tmp/update.progress (uid 0, mode 0100600, 2 links): it has other links", "A:-7:      ",
         "/tmp/root-only"},
        {"the user's link to the user's file",
         [](vxt::Appliance &a) {
             a.WriteFile("/tmp/mine", "R:0:      secret");
             GiveToUser(a, "/tmp/mine");
             a.Symlink("/tmp/mine", kProgress);
             GiveToUser(a, kProgress);
         },
         "", "replaced /tmp/update.progress (uid 1000, mode 0120777, 1 links): it is not a regular file",
         "A:-7:      ", "/tmp/mine"},
        {"root's file of an earlier release, which anyone may write",
         [](vxt::Appliance &a) { a.WriteFile(kProgress, "C:100:      ", 0666); }, "",
         "replaced /tmp/update.progress (uid 0, mode 0100666, 1 links): others may write to it", "A:-7:      ", ""},
        {"the user's directory",
         [](vxt::Appliance &a) {
             a.WriteFile("/tmp/update.progress/notes", "the user's");
             GiveToUser(a, kProgress);
         },
         "",
         "replaced /tmp/update.progress (uid 1000, mode 040755, 2 links): it is another user's directory, moved "
         "aside to /tmp/update.progress.",
         "A:-7:      ", ""},
        {"root's own file that nobody holds", [](vxt::Appliance &a) { a.WriteFile(kProgress, "C:100:      "); }, "",
         "", "A:-7:       ", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vxt::Appliance a;
        a.AddVolume("/volume1");
        vxt::InstallRelease(a);
        a.MakeDir("/volume1/upd@te");   // no "VERSION": the analysis fails
        row.plant(a);
        // After the run: the progress file's owner, links, type and mode as the appliance saw them.
        const std::string script = row.before +
                                   "/usr/bin/timeout -s KILL 120 /bin/bash -c 'exec -a \"$0\" \"$@\"' "
                                   "/volume1/upd@te/updater \"$1\"; s=$?; "
                                   "stat -c '%u %h %F %a' /tmp/update.progress; exit $s";

        const vxt::RunResult r = a.Run({"/bin/bash", "-c", script, "run", VXT_UPDATER_BINARY});

        ASSERT_NE(r.status, 99) << "the lock was never taken: " << r.err;
        ASSERT_NE(r.status, 98) << "the link was not made: " << r.err;
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_EQ(a.ReadFile(kProgress), row.progress);
        EXPECT_EQ(r.out, "0 1 regular file 644\n") << "root's own file with one name, which only root writes";
        size_t replaced = 0;
        for (const std::string &line : r.syslog) {
            replaced += line.find("replaced /tmp/update.progress") != std::string::npos;
        }
        EXPECT_EQ(replaced, row.replaced.empty() ? 0u : 1u);
        if (!row.replaced.empty()) {
            EXPECT_TRUE(vxt::AnyLineHas(r.syslog, row.replaced)) << row.replaced;
        }
        EXPECT_FALSE(vxt::AnyLineHas(r.syslog, "cannot write progress"));
        if (!row.kept.empty()) {
            EXPECT_EQ(a.ReadFile(row.kept), "R:0:      secret") << row.kept;
        }
    }
}

// The recover patch's list is the run's own file under a fresh name: a local user who keeps
// creating the name an earlier version used ("/tmp/checksum.vexa.recover", there before the run
// and back each time the run copies a file) neither fails a dual-head run nor makes it skip the
// recover patch. The run completes with a checkable new recover patch, and the user's file stays
// as its owner left it.
TEST(LocalUser, FileAtTheFormerRecoverListNameDoesNotStopTheRecoverPatch)
{
    VXT_REQUIRE_ROOT();
    const std::string dir = "/volume1/upd@te";
    const std::string name = "/tmp/checksum.vexa.recover";
    vxt::TempDir work("local-user-recover");
    vxt::Appliance a;
    a.AddVolume("/volume1");
    vxt::InstallRelease(a);
    a.SetCapability("support_emmc_boot", "no");
    a.SetCapability("supportraid", "no");
    a.SetCapability("support_dual_head", "yes");
    a.InstallProgram(VXT_CKSUM_STANDIN, "/usr/bin/cksum");
    a.InstallProgram(VXT_SFDISK_STANDIN, "/sbin/sfdisk");
    a.MakeDir(vxt::kSfdiskStandinDir);
    a.WriteFile(std::string(vxt::kSfdiskStandinDir) + "/sda-1",
                vxt::SfdiskRow("/dev/sda1", 2048, 4980480, "fd", "Linux raid autodetect"));
    a.WriteFile(std::string(vxt::kSfdiskStandinDir) + "/sda-3",
                vxt::SfdiskRow("/dev/sda3", 9176832, 1000000, "fd", "Linux raid autodetect"));
    const fs::path sys = work / "sys";
    fs::create_directories(sys / ".vexa/patch");
    std::ofstream(sys / ".vexa/patch/zImage.old") << "earlier kernel";
    a.AddBlockDevice(vxt::Appliance::MakeExtImage("ext4", "32M", sys), "sda1");

    // A patch that asks for no flash update and brings no root archive: its recover patch is all
    // its post-action does.
    vxt::SetPatchVersion(a, dir, "vexa_alpine_vx1618+",
                         {{"extractsize", "100"},
                          {"packageextractsize", "10"},
                          {"indexdbextractsize", "10"},
                          {"vexahdpackimgextractsize", "10"}});
    a.WriteFile(dir + "/zImage", "new zImage" + vxt::PatternBytes(5000, 7));
    a.WriteFile(dir + "/rd.bin", "new rd.bin" + vxt::PatternBytes(4000, 8));
    a.WriteFile(dir + "/noflashupdate", "");
    std::string list;
    for (const char *file : {"VERSION", "zImage", "rd.bin", "noflashupdate"}) {
        list += vxt::CksumLineMake(a.UpperPath(dir), file).Text();
    }
    a.WriteFile(dir + "/checksum.vexa", list);

    // The user's file, and a copy program that lets the user make it again before each copy.
    a.WriteFile(name, "mine\n");
    GiveToUser(a, name);
    a.InstallProgram("/bin/cp", "/usr/lib/vxt-cp.real");
    a.WriteFile("/bin/cp",
                "#!/bin/sh\n[ -e " + name + " ] || /usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups "
                "/bin/sh -c 'echo mine > " + name + "'\nexec /usr/lib/vxt-cp.real \"$@\"\n",
                0755);
    const std::string script =
        "/usr/bin/timeout -s KILL 120 /bin/bash -c 'exec -a \"$0\" \"$@\"' " + dir + "/updater \"$1\"; s=$?; "
        "mkdir -p /tmpRoot && mount /dev/sda1 /tmpRoot && { ls /tmpRoot/.vexa/patch; \"$1\" -a /tmpRoot; "
        "echo \"check $?\"; umount /tmpRoot; }; ls /tmp; exit $s";

    const vxt::RunResult r = a.Run({"/bin/bash", "-c", script, "run", VXT_UPDATER_BINARY});

    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(a.ReadFile(kProgress).starts_with("R:0:")) << a.ReadFile(kProgress);
    EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "successfully backup image for System Migration in path (/tmpRoot/.vexa/patch)."));
    EXPECT_NE(r.out.find("VERSION\nchecksum.vexa\nnoflashupdate\nrd.bin\nzImage\ncheck 0\n"), std::string::npos)
        << "the new recover patch, which passes its check: " << r.out;
    EXPECT_EQ(r.out.find("checksum.vexa.recover."), std::string::npos) << "the run's own list is removed: " << r.out;
    EXPECT_EQ(a.ReadFile(name), "mine\n");
    struct stat st {};
    ASSERT_EQ(lstat(a.UpperPath(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kUser) << "the user's file is neither removed nor taken over";
}

namespace {

// The kernel's settings for following links and opening files in sticky directories: the host's,
// which the sandbox shares (they are not per namespace, so a test cannot change them for itself
// alone). The rows below must hold whichever way they are set.
std::string ProtectedSettings()
{
    std::string out;
    for (const char *name : {"protected_symlinks", "protected_regular"}) {
        std::ifstream in(std::string("/proc/sys/fs/") + name);
        std::string value;
        in >> value;
        out += std::string(name) + "=" + value + " ";
    }
    return out;
}

const std::string kAsUser = "/usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups ";

// The updater run from a script: before runs first, after once the updater ended; the updater's
// exit status is the script's.
vxt::RunResult RunScripted(vxt::Appliance &a, const std::string &before, const std::string &argv0,
                           const std::string &args, const std::string &after = "")
{
    const std::string script = before + "/usr/bin/timeout -s KILL 120 /bin/bash -c 'exec -a \"$0\" \"$@\"' " +
                               argv0 + " \"$1\" " + args + "; s=$?; " + after + "exit $s";
    return a.Run({"/bin/bash", "-c", script, "run", VXT_UPDATER_BINARY});
}

// The entries of an appliance directory whose names start with prefix, with their owners, as the
// run left them.
std::vector<std::pair<std::string, uid_t>> EntriesStarting(const vxt::Appliance &a, const std::string &dir,
                                                           const std::string &prefix)
{
    std::vector<std::pair<std::string, uid_t>> found;
    for (const auto &entry : fs::directory_iterator(a.UpperPath(dir))) {
        const std::string name = entry.path().filename().string();
        struct stat st {};
        if (name.starts_with(prefix) && lstat(entry.path().c_str(), &st) == 0) {
            found.emplace_back(name, st.st_uid);
        }
    }
    return found;
}

}  // namespace

// A run that fails while /tmp is full must not leave the line of an earlier completed run: the
// user fills /tmp and holds root's progress file locked, or keeps a file of their own there.
// When the failure line can be written neither in place nor by a replacement, the name is
// cleared (root's file removed, the user's moved aside, still theirs) and the log says so; root's
// own file that nobody holds still takes the line in place, full /tmp or not.
TEST(LocalUser, FullTmpNeverLeavesACompletedLineAfterAFailedRun)
{
    VXT_REQUIRE_ROOT();
    SCOPED_TRACE(ProtectedSettings());
    const auto held = [](const std::string &holder) {
        return holder + " & i=0; while [ ! -e /tmp/held ]; do i=$((i+1)); [ $i -gt 600 ] && exit 99; "
                        "sleep 0.1; done; ";
    };
    // /tmp made small, then filled by the user to the last byte.
    const std::string fill = "mount -o remount,size=1m /tmp || exit 97; " + kAsUser +
                             "/bin/dd if=/dev/zero of=/tmp/fill bs=4k 2>/dev/null; ";
    struct Row {
        const char *name;
        bool userOwns;          // the user's own "R:0:" file stands at the name
        std::string before;     // after /tmp is full
        std::string progress;   // the progress file after the run; empty: the name is free
        std::string logged;
    };
    const Row rows[] = {
        {"root's file of a completed run, which the user holds locked read-only", false,
         held(kAsUser + "/bin/bash -c 'exec 3</tmp/update.progress && /usr/bin/flock 3 && touch /tmp/held && "
                        "exec sleep 300'"),
         "", "removed /tmp/update.progress (uid 0): it could be neither written nor replaced"},
        {"the user's own file of a completed line", true, "", "",
         "replaced /tmp/update.progress (uid 1000, mode 0100644, 1 links): it is not the updater's own, moved aside "
         "to /tmp/update.progress."},
        {"root's own file that nobody holds", false, "", "A:-7:      ", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vxt::Appliance a;
        a.AddVolume("/volume1");
        vxt::InstallRelease(a);
        a.MakeDir("/volume1/upd@te");   // no "VERSION": the analysis fails with 7
        a.WriteFile(kProgress, "R:0:      ");
        if (row.userOwns) {
            GiveToUser(a, kProgress);
        }

        const vxt::RunResult r = RunScripted(a, fill + row.before, "/volume1/upd@te/updater", "",
                                             "df -k /tmp | tail -1; ");

        ASSERT_NE(r.status, 97) << "/tmp was not made small: " << r.err;
        ASSERT_NE(r.status, 99) << "the lock was never taken: " << r.err;
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_NE(r.out.find(" 100% "), std::string::npos) << "/tmp was full: " << r.out;
        if (row.progress.empty()) {
            EXPECT_FALSE(a.Exists(kProgress)) << a.ReadFile(kProgress);
        } else {
            EXPECT_EQ(a.ReadFile(kProgress), row.progress);
        }
        if (!row.logged.empty()) {
            EXPECT_TRUE(vxt::AnyLineHas(r.syslog, row.logged)) << row.logged;
        }
        EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "Failed to accomplish the update! (errno = 7)"));
        if (row.userOwns) {
            const auto aside = EntriesStarting(a, "/tmp", "update.progress.");
            ASSERT_EQ(aside.size(), 1u) << "the user's file is kept beside the name";
            EXPECT_EQ(aside[0].second, kUser);
            EXPECT_EQ(a.ReadFile("/tmp/" + aside[0].first), "R:0:      ");
        }
        EXPECT_EQ(EntriesStarting(a, "/tmp", "fill").size(), 1u) << "the user's filler stays";
    }
}

// A link the user makes at "/tmp/upd@te", the patch directory of "updater -g" started by its bare
// name on an eMMC model, must not choose what is installed: the path is judged as given before the
// run enters it, by the rule for following links in sticky directories, whatever the kernel's
// setting. The run stops with 4 and installs nothing; the link and what it names stay. Root's own
// link there still leads to root's patch, which installs.
TEST(LocalUser, LinkAtTheGroupUpdatePatchDirectoryChoosesNothing)
{
    VXT_REQUIRE_ROOT();
    SCOPED_TRACE(ProtectedSettings());
    struct Row {
        const char *name;
        bool userLink;
    };
    for (const Row &row : {Row{"the user's link to an older patch of root's", true},
                           Row{"root's link to root's patch", false}}) {
        SCOPED_TRACE(row.name);
        EmmcAppliance e("/volume1/older@te");
        e.a.Symlink("/volume1/older@te", "/tmp/upd@te");
        if (row.userLink) {
            GiveToUser(e.a, "/tmp/upd@te");
        }

        const vxt::RunResult r = RunBounded(e.a, "updater", {"-g"});

        std::error_code ec;
        EXPECT_EQ(fs::read_symlink(e.a.UpperPath("/tmp/upd@te"), ec), fs::path("/volume1/older@te"));
        EXPECT_TRUE(e.a.Exists("/volume1/older@te/zImage"));
        if (!row.userLink) {
            EXPECT_EQ(r.status, 18) << r.err;
            EXPECT_TRUE(e.BootZImage() == EmmcAppliance::kNewZImage) << "root's patch is installed";
            continue;
        }
        EXPECT_EQ(r.status, 4) << r.err;
        EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "refused to follow the symbolic link /tmp/upd@te of uid 1000"));
        EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "refused the patch: a link on the way to /tmp/upd@te may not be followed"));
        EXPECT_TRUE(e.a.ReadFile(kProgress).starts_with("A:-4:")) << e.a.ReadFile(kProgress);
        EXPECT_TRUE(e.BootZImage() == EmmcAppliance::kInstalledZImage) << "the boot partition keeps its kernel";
    }
}

// Whatever another user keeps at "/tmp/bootmnt", the mount point that other processes find by
// that name, the eMMC update goes on: it steps aside whole to a fresh name beside it, still the
// user's with all it holds, and the boot partition is mounted on root's own new directory. Root's
// own directory there is used as it is.
TEST(LocalUser, UsersEntryAtTheBootMountPointStepsAside)
{
    VXT_REQUIRE_ROOT();
    SCOPED_TRACE(ProtectedSettings());
    struct Row {
        const char *name;
        std::function<void(vxt::Appliance &)> plant;
        std::string logged;   // empty: nothing moved
        std::string keep;     // a file the user keeps, relative to what was moved ("" for the entry itself)
    };
    const Row rows[] = {
        {"the user's directory with the user's files",
         [](vxt::Appliance &a) {
             a.WriteFile("/tmp/bootmnt/notes", "the user's notes");
             GiveToUser(a, "/tmp/bootmnt/notes");
             GiveToUser(a, "/tmp/bootmnt");
         },
         "moved another user's directory (uid 1000) at [/tmp/bootmnt] aside to [/tmp/bootmnt.", "/notes"},
        {"the user's file",
         [](vxt::Appliance &a) {
             a.WriteFile("/tmp/bootmnt", "the user's notes");
             GiveToUser(a, "/tmp/bootmnt");
         },
         "moved another user's file (uid 1000) at [/tmp/bootmnt] aside to [/tmp/bootmnt.", ""},
        {"root's own directory", [](vxt::Appliance &a) { a.MakeDir("/tmp/bootmnt"); }, "", ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EmmcAppliance e("/volume1/upd@te");
        row.plant(e.a);

        const vxt::RunResult r = RunBounded(e.a, "/volume1/upd@te/updater", {"-g"});

        EXPECT_EQ(r.status, 18) << "the run goes on to the FIS directory, which this appliance lacks: " << r.err;
        EXPECT_FALSE(vxt::AnyLineHas(r.syslog, "cannot remove"));
        EXPECT_TRUE(e.BootZImage() == EmmcAppliance::kNewZImage) << "the new kernel is installed";
        struct stat st {};
        ASSERT_EQ(lstat(e.a.UpperPath("/tmp/bootmnt").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u) << "root's own directory stands at the name";
        const auto aside = EntriesStarting(e.a, "/tmp", "bootmnt.");
        if (row.logged.empty()) {
            EXPECT_TRUE(aside.empty());
            continue;
        }
        EXPECT_TRUE(vxt::AnyLineHas(r.syslog, row.logged)) << row.logged;
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].second, kUser) << "still the user's";
        EXPECT_EQ(e.a.ReadFile("/tmp/" + aside[0].first + row.keep), "the user's notes");
    }
}

// What the run reads from a root-owned patch is judged on what it opens, every step of the way:
// a root link in the patch to a name in /tmp that does not exist yet (anyone could put a file
// there before the run reads it) or to the user's file there, and texts of the pre-check that the
// user owns or that lie in a directory of the user's, are refused, and nothing of the user's is
// installed or shown. Root's link to root's file in /tmp, and root's texts, are still taken.
TEST(LocalUser, PatchFilesAreJudgedOnWhatIsOpened)
{
    VXT_REQUIRE_ROOT();
    SCOPED_TRACE(ProtectedSettings());
    const std::string dir = "/volume1/upd@te";
    struct Row {
        const char *name;
        std::function<void(vxt::Appliance &)> plant;
        std::vector<std::string> args;
        int status;
        std::string logged;   // empty: nothing refused
    };
    const std::string evil = "a kernel of the user";
    const auto kernelLink = [dir](vxt::Appliance &a) {
        std::filesystem::remove(a.UpperPath(dir + "/zImage"));
        a.Symlink("/tmp/kernel", dir + "/zImage");
    };
    const auto texts = [dir](vxt::Appliance &a) {
        a.SetVersionFile(dir + "/texts/enu/strings", {{"confirm_continue", "Continue anyway?"}});
    };
    const Row rows[] = {
        {"root's link to a name in /tmp that does not exist yet", kernelLink, {"-g"}, 4,
         "refused the patch: the link /volume1/upd@te/zImage names a file others may put in place"},
        {"root's link to the user's file in /tmp",
         [&](vxt::Appliance &a) {
             kernelLink(a);
             a.WriteFile("/tmp/kernel", evil);
             GiveToUser(a, "/tmp/kernel");
         },
         {"-g"}, 4, "refused the patch: /volume1/upd@te/zImage -> /tmp/kernel is owned by uid 1000"},
        {"root's link through the user's link in /tmp to root's older kernel",
         [&](vxt::Appliance &a) {
             std::filesystem::remove(a.UpperPath(dir + "/zImage"));
             a.WriteFile("/volume1/older", EmmcAppliance::kInstalledZImage);
             a.Symlink("/volume1/older", "/tmp/hop");
             GiveToUser(a, "/tmp/hop");
             a.Symlink("/tmp/hop", dir + "/zImage");
         },
         {"-g"}, 4, "refused the patch: the link /volume1/upd@te/zImage leads through what others may change"},
        {"root's link to root's file in /tmp",
         [&](vxt::Appliance &a) {
             kernelLink(a);
             a.WriteFile("/tmp/kernel", EmmcAppliance::kNewZImage);
         },
         {"-g"}, 18, ""},
        {"the user's texts of the pre-check",
         [&](vxt::Appliance &a) {
             texts(a);
             GiveToUser(a, dir + "/texts/enu/strings");
         },
         {"-p"}, 62, "refused " + dir + "/texts/enu/strings: " + dir + "/texts/enu/strings is owned by uid 1000"},
        {"root's texts in a directory of the user's",
         [&](vxt::Appliance &a) {
             texts(a);
             GiveToUser(a, dir + "/texts");
         },
         {"-p"}, 62, "refused " + dir + "/texts/enu/strings: " + dir + "/texts, owned by uid 1000 with mode 0755"},
        {"root's texts", texts, {"-p"}, 0, ""},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EmmcAppliance e(dir);
        row.plant(e.a);

        const vxt::RunResult r = RunBounded(e.a, dir + "/updater", row.args);

        EXPECT_EQ(r.status, row.status) << r.err;
        if (row.logged.empty()) {
            EXPECT_FALSE(vxt::AnyLineHas(r.syslog, "refused")) << r.err;
        } else {
            EXPECT_TRUE(vxt::AnyLineHas(r.syslog, row.logged)) << row.logged;
        }
        if (row.args[0] == "-g") {
            EXPECT_TRUE(e.BootZImage() ==
                        (row.status == 18 ? EmmcAppliance::kNewZImage : EmmcAppliance::kInstalledZImage));
            if (row.status == 4 && e.a.Exists("/tmp/kernel")) {
                EXPECT_EQ(e.a.ReadFile("/tmp/kernel"), evil) << "the user's file stays";
            }
        } else if (row.status == 62) {
            EXPECT_FALSE(e.a.Exists("/tmp/customized_reason")) << e.a.ReadFile("/tmp/customized_reason");
        }
    }
}

namespace {

constexpr char kUserFuse[] = "/usr/local/bin/user-fuse-mount";

// The user's own file (or directory) at name, and the script that mounts the user's FUSE file
// system over it as the user may (fusermount3, no allow_other) and makes sure root cannot look at
// what is mounted there.
std::string MountAsUser(vxt::Appliance &a, const std::string &name, bool directory)
{
    a.InstallProgram(VXT_USER_FUSE_MOUNT, kUserFuse);
    if (directory) {
        a.MakeDir(name);
    } else {
        a.WriteFile(name, "the user's");
    }
    GiveToUser(a, name);
    return kAsUser + kUserFuse + " " + name + " || exit 96; ! stat " + name + " >/dev/null 2>&1 || exit 95; ";
}

// After the run: how many of the user's mounts are left, and what stands at name.
std::string AfterMountedRun(const std::string &name)
{
    return "grep -c ' fuse.user-fuse ' /proc/self/mountinfo; stat -c '%u %h %F' " + name + "; ";
}

void ExpectMountDetached(const vxt::Appliance &a, const vxt::RunResult &r, const std::string &name)
{
    ASSERT_NE(r.status, 96) << "the user's file system was not mounted: " << r.err;
    ASSERT_NE(r.status, 95) << "root could look at the user's mount: " << r.err;
    EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "detached another user's mount at " + name +
                                              ": it cannot be looked at (Permission denied)"));
    EXPECT_TRUE(r.out.starts_with("0\n0 ")) << "no mount of the user's is left, root's own entry stands there: "
                                              << r.out;
    const auto aside = EntriesStarting(a, "/tmp", fs::path(name).filename().string() + ".");
    ASSERT_EQ(aside.size(), 1u) << "what the mount covered is kept beside the name";
    EXPECT_EQ(aside[0].second, kUser) << "still the user's";
}

}  // namespace

// A local user mounts a file system of their own (FUSE through the setuid fusermount3, without
// allow_other) over a file they made at a status file's name: root can then neither look at,
// rename nor remove what stands there. The run detaches the mount (logged), moves the user's
// file aside like any other, and its result reaches a file of root's own.
TEST(LocalUser, UsersMountAtAStatusFileIsDetached)
{
    VXT_REQUIRE_ROOT();
    SCOPED_TRACE(ProtectedSettings());
    const std::string dir = "/volume1/upd@te";
    struct Row {
        const char *name;
        std::string file;
        std::string args;
        int status;
        std::string content;   // the file's content after the run
    };
    const Row rows[] = {
        {"a failed run's progress", kProgress, "-g", 23, "A:-23:      "},
        {"a failed run's message", "/tmp/update.message", "-g", 23,
         "extramsg=\"Please reboot the system and upgrade immediately.\"\n"},
        {"the pre-check's result", "/tmp/customized_reason", "-p", 0, "can_continue=yes\nreason=\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EmmcAppliance e(dir);
        e.a.SetSyscall405("errno:12");   // -g: the flash driver's buffer is refused, the run fails with 23
        e.a.SetVersionFile(dir + "/texts/enu/strings", {{"confirm_continue", "Continue anyway?"}});
        const std::string mount = MountAsUser(e.a, row.file, false);

        const vxt::RunResult r = RunScripted(e.a, mount, dir + "/updater", row.args, AfterMountedRun(row.file));

        ExpectMountDetached(e.a, r, row.file);
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_EQ(r.out, "0\n0 1 regular file\n");
        EXPECT_EQ(e.a.ReadFile(row.file), row.content);
    }
}

// The user's FUSE mount on a directory of theirs at "/tmp/bootmnt", the boot partition's mount
// point, would fail every eMMC update for as long as the user's server runs. The run detaches it
// (logged), moves the user's directory aside, mounts the boot partition on root's own directory
// and completes: the new images are in the boot partition and the flash.
TEST(LocalUser, UsersMountAtTheBootMountPointIsDetached)
{
    VXT_REQUIRE_ROOT();
    VXT_NEEDS_DEVICE_REQUESTS();
    SCOPED_TRACE(ProtectedSettings());
    const std::string dir = "/volume1/upd@te";
    vxt::FlashEmulator flash;
    EmmcAppliance e(dir);
    for (int d = 0; d < flash.DeviceCount(); ++d) {
        e.a.Bind(flash.Device(d), "/dev/mtd" + std::to_string(d));
    }
    const std::string mount = MountAsUser(e.a, "/tmp/bootmnt", true);

    const vxt::RunResult r = RunScripted(e.a, mount, dir + "/updater", "-g", AfterMountedRun("/tmp/bootmnt"));

    ExpectMountDetached(e.a, r, "/tmp/bootmnt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(e.a.ReadFile(kProgress).starts_with("R:0:")) << e.a.ReadFile(kProgress);
    EXPECT_NE(r.out.find(" directory\n"), std::string::npos) << r.out;
    EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "moved another user's directory (uid 1000) at [/tmp/bootmnt] aside"));
    EXPECT_TRUE(e.BootZImage() == EmmcAppliance::kNewZImage) << "the new kernel is in the boot partition";
    const auto bytes = flash.PartitionBytes(1);
    EXPECT_TRUE(std::equal(EmmcAppliance::kNewZImage.begin(), EmmcAppliance::kNewZImage.end(), bytes.begin(),
                           [](char c, uint8_t b) { return static_cast<uint8_t>(c) == b; }))
        << "and in the flash";
}
