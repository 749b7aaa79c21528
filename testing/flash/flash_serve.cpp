// Serves the appliance's emulated flash until SIGINT or SIGTERM, for manual runs
// with appliance-run:
//   flash-serve [--load IMAGE] [--save IMAGE]
// prints the directory holding mtd0..mtd5 and "flash" on its first line, e.g.
//   appliance-run --root R --bind DIR/mtd5:/dev/mtd5 -- ...
// --load starts from a saved image instead of the fresh layout; --save writes the
// image when the program ends.
#include "vxtesting/flash.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char **argv)
{
    std::string load, save;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--load" || a == "--save") && i + 1 < argc)
            (a == "--load" ? load : save) = argv[++i];
        else {
            std::fprintf(stderr, "usage: flash-serve [--load IMAGE] [--save IMAGE]\n");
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
        vxt::FlashEmulator flash;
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
