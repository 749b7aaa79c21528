#pragma once
// What the recover patch's end-to-end tests share: the installed system they start from, the
// patches they install, the root archive, and the preload of the cut library.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "vxtesting/appliance.h"
#include "vxtesting/cksum_list.h"
#include "vxtesting/sfdisk_standin.h"
#include "vxtesting/test_data.h"

namespace recovertest {

namespace fs = std::filesystem;

// content compressed by xz, as a patch's "hda1.tgz"; empty when xz failed.
inline std::string Compressed(const std::string &content, const fs::path &work)
{
    const fs::path raw = work / "archive.raw";
    const fs::path xz = work / "archive.xz";
    std::ofstream(raw, std::ios::binary) << content;
    const std::string command = "/usr/bin/xz -z -c -0 -T1 '" + raw.string() + "' > '" + xz.string() + "'";
    if (std::system(command.c_str()) != 0) {
        return "";
    }
    std::ifstream in(xz, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string RootContent(unsigned seed)
{
    std::string s;
    for (unsigned i = 0; s.size() < 200000; ++i) {
        s += "usr/lib/file" + std::to_string(i) + "\n";
        if (i % 40 == 0) {
            s += vxt::PatternBytes(500, i + seed);
        }
    }
    return s;
}

// The assignment that preloads the cut library into the updater. Under a user-mode emulator the
// sandbox already has the emulator preload its own library into ARM programs: this one joins it.
inline std::string Preload()
{
#if defined(VXT_USER_MODE_EMULATOR)
    return "QEMU_SET_ENV=\"$QEMU_SET_ENV:" VXT_STEP_CUT_PRELOAD "\"";
#else
    return "LD_PRELOAD=" VXT_STEP_CUT_PRELOAD;
#endif
}

// A 6.1-7200 system without eMMC boot or RAID, with the checksum and partition-table stand-ins;
// volumes and the system partition are the test's.
inline void PrepareSystem(vxt::Appliance &app, bool dualHead)
{
    app.SetVersionFile("/etc.defaults/VERSION", {{"majorversion", "6"},
                                                 {"minorversion", "1"},
                                                 {"buildphase", "0"},
                                                 {"productversion", "6.1"},
                                                 {"buildnumber", "7200"}});
    app.SetCapability("unique", "vexa_armada_x18");
    app.SetCapability("support_emmc_boot", "no");
    app.SetCapability("supportraid", "no");
    app.SetCapability("support_dual_head", dualHead ? "yes" : "no");
    app.InstallProgram(VXT_CKSUM_STANDIN, "/usr/bin/cksum");
    app.InstallProgram(VXT_SFDISK_STANDIN, "/sbin/sfdisk");
    app.MakeDir(vxt::kSfdiskStandinDir);
    app.WriteFile(std::string(vxt::kSfdiskStandinDir) + "/sda-1",
                  vxt::SfdiskRow("/dev/sda1", 2048, 4980480, "fd", "Linux raid autodetect"));
    app.WriteFile(std::string(vxt::kSfdiskStandinDir) + "/sda-3",
                  vxt::SfdiskRow("/dev/sda3", 9176832, 1000000, "fd", "Linux raid autodetect"));
}

// Completes the 6.2 patch of the given build in the host directory patch, whose system files
// (zImage, rd.bin, updater) are there already: it asks for no flash update and brings archive as
// its root archive; then copies it to at in the appliance.
inline void WritePatch(vxt::Appliance &app, const fs::path &patch, const std::string &at, const std::string &build,
                       unsigned seed, const std::string &archive)
{
    fs::create_directories(patch / "packages");
    std::ofstream(patch / "VERSION")
        << "unique=\"vexa_armada_x18\"\nmajorversion=\"6\"\nminorversion=\"2\"\nbuildphase=\"0\"\n"
           "productversion=\"6.2\"\nbuildnumber=\""
        << build << "\"\nextractsize=\"300\"\npackageextractsize=\"10\"\nindexdbextractsize=\"10\"\n"
                    "vexahdpackimgextractsize=\"10\"\n";
    std::ofstream(patch / "noflashupdate").close();
    std::ofstream(patch / "hda1.tgz", std::ios::binary) << archive;
    std::ofstream(patch / "indexdb.txz", std::ios::binary) << vxt::PatternBytes(700, seed + 3);
    std::ofstream(patch / "packages/a.spk", std::ios::binary) << vxt::PatternBytes(900, seed + 4);
    std::vector<vxt::CksumLine> lines;
    for (const char *name : {"VERSION", "zImage", "rd.bin", "updater", "noflashupdate", "hda1.tgz", "indexdb.txz",
                             "packages/a.spk"}) {
        lines.push_back(vxt::CksumLineMake(patch, name));
    }
    vxt::CksumListWrite(patch, lines, true);
    for (const auto &entry : fs::recursive_directory_iterator(patch)) {
        const std::string rel = fs::relative(entry.path(), patch).string();
        if (entry.is_directory()) {
            app.MakeDir(at + "/" + rel);
        } else {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream content;
            content << in.rdbuf();
            app.WriteFile(at + "/" + rel, content.str());
        }
    }
}

}  // namespace recovertest
