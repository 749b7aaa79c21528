// What a local unprivileged user (uid 1000) can do to a run of the real updater as root: put a
// patch of their own where the run takes its patch, hold the progress file, or leave a FIFO where
// the run reads an image. Every run goes through "timeout", so a run that blocks fails the test
// instead of hanging the suite.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "vxtesting/appliance.h"
#include "vxtesting/cksum_list.h"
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

// A progress file another user made and holds locked, reading "R:0:": before the run's first
// progress write it is removed and made afresh, so a failed run ends with its failure line. A
// progress file of root's own that someone holds locked stays, and the lost writes are logged
// once.
TEST(LocalUser, ProgressFileOfAnotherUserNeverShowsAFailedRunAsCompleted)
{
    VXT_REQUIRE_ROOT();
    struct Row {
        const char *name;
        bool usersFile;
    };
    for (const Row row : {Row{"the user's file", true}, Row{"root's file", false}}) {
        SCOPED_TRACE(row.name);
        vxt::Appliance a;
        a.AddVolume("/volume1");
        vxt::InstallRelease(a);
        a.MakeDir("/volume1/upd@te");   // no "VERSION": the analysis fails
        // The user's file claims a completed run; root's holds what an earlier run left.
        a.WriteFile(kProgress, row.usersFile ? "R:0:      " : "C:100:      ");
        std::string holder = "/usr/bin/flock /tmp/update.progress -c 'touch /tmp/held; exec sleep 300'";
        if (row.usersFile) {
            GiveToUser(a, kProgress);
            holder = "/usr/bin/setpriv --reuid=1000 --regid=1000 --clear-groups " + holder;
        }
        const std::string script = holder + " & i=0; while [ ! -e /tmp/held ]; do i=$((i+1)); "
                                            "[ $i -gt 600 ] && exit 99; sleep 0.1; done; "
                                            "/usr/bin/timeout -s KILL 120 /bin/bash -c 'exec -a \"$0\" \"$@\"' "
                                            "/volume1/upd@te/updater \"$1\"";

        const vxt::RunResult r = a.Run({"/bin/bash", "-c", script, "run", VXT_UPDATER_BINARY});

        ASSERT_NE(r.status, 99) << "the lock was never taken: " << r.err;
        EXPECT_EQ(r.status, 7) << r.err;
        const std::string progress = a.ReadFile(kProgress);
        EXPECT_FALSE(progress.starts_with("R:")) << progress;
        if (row.usersFile) {
            EXPECT_TRUE(progress.starts_with("A:-7:")) << progress;
            EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "removing /tmp/update.progress of uid 1000"));
            EXPECT_EQ(fs::symlink_status(a.UpperPath(kProgress)).permissions() & fs::perms::others_write,
                      fs::perms::none);
            struct stat st {};
            ASSERT_EQ(stat(a.UpperPath(kProgress).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
        } else {
            EXPECT_FALSE(vxt::AnyLineHas(r.syslog, "removing /tmp/update.progress"));
            EXPECT_EQ(progress, "C:100:      ") << "every write of the run was lost to the lock";
            size_t lost = 0;
            for (const std::string &line : r.syslog) {
                lost += line.find("cannot write progress to /tmp/update.progress: its lock is held") != std::string::npos;
            }
            EXPECT_EQ(lost, 1u);
        }
    }
}
