// Files planted where a run of the real updater expects its own: a FIFO at a list it reads, a
// list that names files elsewhere, a link at the boot partition's mount point. Every run goes
// through "timeout", so a regression that blocks fails the test instead of hanging the suite.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "vxtesting/appliance.h"
#include "vxtesting/cksum_list.h"
#include "vxtesting/test_data.h"

namespace fs = std::filesystem;

namespace {

constexpr char kPatchDir[] = "/volume1/upd@te";
constexpr char kRecoverPatch[] = "/tmpRoot/.vexa/patch";

// The updater started as "updater" would be, killed after two minutes should it block.
vxt::RunResult RunBounded(vxt::Appliance &a, const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {"/usr/bin/timeout", "-s", "KILL", "120", "/bin/bash", "-c",
                                     "exec -a \"$0\" \"$@\"", std::string(kPatchDir) + "/updater",
                                     VXT_UPDATER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return a.Run(argv);
}

std::string ReadHost(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// "updater -a" on a recover patch whose list is a FIFO: refused at once, the check fails.
TEST(HostileFiles, RecoverCheckRefusesAFifoList)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance a;
    a.InstallProgram(VXT_CKSUM_STANDIN, "/usr/bin/cksum");
    a.MakeDir(kRecoverPatch);
    a.WriteFile(std::string(kRecoverPatch) + "/zImage", vxt::PatternBytes(4000, 1));
    ASSERT_EQ(mkfifo(a.UpperPath(std::string(kRecoverPatch) + "/checksum.vexa").c_str(), 0644), 0);

    const vxt::RunResult r = RunBounded(a, {"-a", "/tmpRoot"});
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "refused to read /tmpRoot/.vexa/patch/checksum.vexa: a FIFO"));
    EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "fail to verify recover patch at /tmpRoot/.vexa/patch"));
}

// A recover patch that holds no files of its own, only a list naming the system's files (by an
// absolute path or through ".."), does not pass "updater -a".
TEST(HostileFiles, RecoverCheckRefusesEntriesOutsideThePatch)
{
    VXT_REQUIRE_ROOT();
    struct Row {
        const char *name;
        std::string entry;
    } rows[] = {
        {"absolute path", "/tmpRoot/system/zImage"},
        {"'..' component", "../../system/zImage"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vxt::Appliance a;
        a.InstallProgram(VXT_CKSUM_STANDIN, "/usr/bin/cksum");
        a.MakeDir(kRecoverPatch);
        a.WriteFile("/tmpRoot/system/zImage", vxt::PatternBytes(4000, 2));
        vxt::CksumLine line = vxt::CksumLineMake(a.UpperPath("/tmpRoot/system"), "zImage");
        line.path = row.entry;
        a.WriteFile(std::string(kRecoverPatch) + "/checksum.vexa", line.Text());

        const vxt::RunResult r = RunBounded(a, {"-a", "/tmpRoot"});
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "entry [" + row.entry + "] of /tmpRoot/.vexa/patch/checksum.vexa names a file "
                                     "outside the list's directory"));
    }
}

// A link planted at "/tmp/bootmnt" is removed before the mount point is made: the boot partition
// is mounted on a real directory, the directory the link named is left alone, and the images go
// into the partition.
TEST(HostileFiles, LinkAtTheBootMountPointIsRemovedBeforeTheMount)
{
    VXT_REQUIRE_ROOT();
    char bootTempl[] = "/tmp/hostile-boot.XXXXXX";
    ASSERT_NE(mkdtemp(bootTempl), nullptr);
    const fs::path content = bootTempl;
    std::ofstream(content / "zImage") << "installed zImage" << vxt::PatternBytes(3000, 3);
    std::ofstream(content / "rd.gz") << "installed rd.gz" << vxt::PatternBytes(3000, 5);
    std::ofstream(content / "checksum.vexa") << "";
    const fs::path image = vxt::Appliance::MakeExtImage("ext2", "8M", content);
    // The ramdisk goes in as "rd.bin" and is listed under the name the partition keeps.
    const vxt::CksumLine rdLine = vxt::CksumLineMake(content, "rd.gz");
    fs::remove_all(content);

    vxt::Appliance a;
    a.AddVolume("/volume1");
    vxt::InstallRelease(a);
    a.SetCapability("support_emmc_boot", "yes");
    a.AddBlockDevice(image, "sda4");
    a.InstallProgram(VXT_CKSUM_STANDIN, "/usr/bin/cksum");
    vxt::SetPatchVersion(a, kPatchDir, "vexa_alpine_vx1618+",
                         {{"extractsize", "1000"},
                          {"packageextractsize", "10"},
                          {"indexdbextractsize", "10"},
                          {"vexahdpackimgextractsize", "10"}});
    const std::string newZImage = "new zImage" + vxt::PatternBytes(5000, 4);
    a.WriteFile(std::string(kPatchDir) + "/zImage", newZImage);
    const vxt::CksumLine line = [&] {
        fs::path dir = a.UpperPath(kPatchDir);
        return vxt::CksumLineMake(dir, "zImage");
    }();
    a.WriteFile(std::string(kPatchDir) + "/rd.bin", "new rd.bin" + vxt::PatternBytes(4000, 6));
    a.WriteFile(std::string(kPatchDir) + "/checksum.vexa", line.Text() + rdLine.Text());
    a.WriteFile("/tmp/victim/keep", "the directory the link names");
    a.Symlink("/tmp/victim", "/tmp/bootmnt");

    const vxt::RunResult r = RunBounded(a, {"-g"});

    EXPECT_EQ(r.status, 18) << "the run goes on to the FIS directory, which this appliance lacks";
    EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "removing a symbolic link planted at [/tmp/bootmnt]"));
    EXPECT_TRUE(vxt::AnyLineHas(r.syslog, "file [/tmp/bootmnt/zImage] process done."));
    EXPECT_FALSE(vxt::AnyLineHas(r.syslog, "failed to verify images"));
    const fs::path bootmnt = a.UpperPath("/tmp") / "bootmnt";
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(bootmnt))) << "a real directory stands there now";
    std::vector<std::string> victim;
    for (const auto &entry : fs::directory_iterator(a.UpperPath("/tmp/victim")))
        victim.push_back(entry.path().filename().string());
    EXPECT_EQ(victim, std::vector<std::string>{"keep"});
    EXPECT_EQ(ReadHost(a.UpperPath("/tmp/victim/keep")), "the directory the link names");
}
