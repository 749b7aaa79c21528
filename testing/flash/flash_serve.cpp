// Serves the appliance's emulated flash until SIGINT or SIGTERM, for manual runs
// with appliance-run:
//   flash-serve [--load IMAGE] [--save IMAGE] [--resize NAME=BYTES]...
// prints the directory holding mtd0..mtd5 and "flash" on its first line, e.g.
//   appliance-run --root R --bind DIR/mtd5:/dev/mtd5 -- ...
// --load starts from a saved image instead of the fresh layout; --save writes the
// image when the program ends. --resize gives one partition of the appliance layout another
// size (a multiple of the erase size; data length as large as fits) and moves the ones after it.
#include "vxtesting/flash.h"

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// "NAME=BYTES": the partition's new size; every later partition moves by the difference.
bool Resize(vxt::FlashLayout &layout, const std::string &arg)
{
    const size_t eq = arg.find('=');
    if (eq == std::string::npos) {
        return false;
    }
    const std::string name = arg.substr(0, eq);
    char *end = nullptr;
    const unsigned long long bytes = std::strtoull(arg.c_str() + eq + 1, &end, 0);
    if (*end != '\0' || bytes == 0 || bytes % layout.eraseSize != 0 || bytes > 0x40000000ull) {
        return false;
    }
    for (size_t i = 0; i < layout.partitions.size(); ++i) {
        auto &p = layout.partitions[i];
        if (p.name != name) {
            continue;
        }
        const int64_t delta = static_cast<int64_t>(bytes) - p.size;
        p.size = static_cast<uint32_t>(bytes);
        p.dataLength = std::min(p.dataLength, p.size);
        for (size_t j = i + 1; j < layout.partitions.size(); ++j) {
            layout.partitions[j].offset = static_cast<uint32_t>(layout.partitions[j].offset + delta);
        }
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string load, save;
    vxt::FlashLayout layout = vxt::FlashLayout::Appliance();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--load" || a == "--save") && i + 1 < argc)
            (a == "--load" ? load : save) = argv[++i];
        else if (a == "--resize" && i + 1 < argc && Resize(layout, argv[++i]))
            continue;
        else {
            std::fprintf(stderr, "usage: flash-serve [--load IMAGE] [--save IMAGE] [--resize NAME=BYTES]...\n");
            return 2;
        }
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked before the serving thread starts, so only sigwait below takes them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    try {
        vxt::FlashEmulator flash(layout);
        if (!load.empty()) {
            std::ifstream in(load, std::ios::binary);
            std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!in.eof() || image.size() != flash.Layout().flashSize) {
                std::fprintf(stderr, "flash-serve: %s is not a %u-byte image\n", load.c_str(), flash.Layout().flashSize);
                return 1;
            }
            flash.Program(flash.Layout().origin, image);
            flash.Reboot();
        }
        std::printf("%s\n", flash.MountDir().c_str());
        std::fflush(stdout);
        int sig = 0;
        sigwait(&stop, &sig);
        if (!save.empty()) {
            auto image = flash.Image();
            std::ofstream out(save, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
            if (!out) {
                std::fprintf(stderr, "flash-serve: cannot write %s\n", save.c_str());
                return 1;
            }
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "flash-serve: %s\n", e.what());
        return 1;
    }
    return 0;
}
