#pragma once
// The checksum the cksum stand-in prints: a CRC-32 (reflected, polynomial 0xEDB88320) of the
// content. One definition for the stand-in and for the test library that writes the lists it is
// to read, so writers and readers agree without starting the program for every line.
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace vxt::detail {

// Table k gives the effect of a byte followed by k zero bytes, so that eight bytes are taken in
// one step: a list of a few hundred kilobytes is summed hundreds of times in a test program.
constexpr std::array<std::array<uint32_t, 256>, 8> CksumCrcTables()
{
    std::array<std::array<uint32_t, 256>, 8> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[0][i] = c;
    }
    for (size_t k = 1; k < 8; ++k) {
        for (uint32_t i = 0; i < 256; ++i)
            t[k][i] = t[0][t[k - 1][i] & 0xFF] ^ (t[k - 1][i] >> 8);
    }
    return t;
}

inline constexpr std::array<std::array<uint32_t, 256>, 8> kCksumCrcTables = CksumCrcTables();

// Running value: start with kCksumCrcStart, feed every byte in order, finish with CksumCrcEnd.
inline constexpr uint32_t kCksumCrcStart = 0xFFFFFFFFu;

inline uint32_t CksumCrcUpdate(uint32_t crc, const unsigned char *data, size_t size)
{
    const auto &t = kCksumCrcTables;
    for (; size >= 8; data += 8, size -= 8) {
        // The bytes put together as a little-endian word whatever the processor's order.
        const uint32_t lo = crc ^ (uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
                                   uint32_t{data[3]} << 24);
        crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][data[4]] ^ t[2][data[5]] ^ t[1][data[6]] ^ t[0][data[7]];
    }
    for (; size > 0; ++data, --size)
        crc = t[0][(crc ^ *data) & 0xFF] ^ (crc >> 8);
    return crc;
}

inline constexpr uint32_t CksumCrcEnd(uint32_t crc)
{
    return crc ^ 0xFFFFFFFFu;
}

// The checksum and size of what fd holds from where it stands to its end: false on a read error,
// errno as the read left it.
inline bool CksumCrcOfFd(int fd, uint32_t *pCrc, uint64_t *pSize)
{
    uint32_t crc = kCksumCrcStart;
    uint64_t size = 0;
    unsigned char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        crc = CksumCrcUpdate(crc, buf, static_cast<size_t>(n));
        size += static_cast<uint64_t>(n);
    }
    *pCrc = CksumCrcEnd(crc);
    *pSize = size;
    return true;
}

} // namespace vxt::detail
