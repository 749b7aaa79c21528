// Stand-in for the appliance's checksum program, placed at "/usr/bin/cksum" in the sandbox.
// Takes "-o 3" or no option and prints "CRC SIZE NAME" per file: a CRC-32 of the content
// and the size in decimal, computed the same way every time so list writers and readers agree.
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "../common/cksum_crc.h"

namespace {

// Prints the line for one descriptor; false on a read error.
bool Sum(int fd, const char *szName)
{
    uint32_t crc = 0;
    uint64_t size = 0;
    if (!vxt::detail::CksumCrcOfFd(fd, &crc, &size)) {
        fprintf(stderr, "cksum: %s: %s\n", szName ? szName : "-", strerror(errno));
        return false;
    }
    if (szName)
        printf("%" PRIu32 " %" PRIu64 " %s\n", crc, size, szName);
    else
        printf("%" PRIu32 " %" PRIu64 "\n", crc, size);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int first = 1;
    if (argc > 1 && strcmp(argv[1], "-o") == 0) {
        if (argc < 3 || strcmp(argv[2], "3") != 0) {
            fprintf(stderr, "cksum: only \"-o 3\" is supported\n");
            return 1;
        }
        first = 3;
    } else if (argc > 1 && argv[1][0] == '-' && argv[1][1] != '\0') {
        fprintf(stderr, "cksum: unknown option %s\n", argv[1]);
        return 1;
    }
    if (first >= argc)
        return Sum(STDIN_FILENO, nullptr) ? 0 : 1;

    int status = 0;
    for (int i = first; i < argc; ++i) {
        int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            fprintf(stderr, "cksum: %s: %s\n", argv[i], strerror(errno));
            status = 1;
            continue;
        }
        if (!Sum(fd, argv[i]))
            status = 1;
        close(fd);
    }
    if (fflush(stdout) != 0)
        return 1;
    return status;
}
