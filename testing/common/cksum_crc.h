#pragma once
// The checksum the cksum stand-in prints: a CRC-32 (reflected, polynomial 0xEDB88320) of the
// content. One definition for the stand-in and for the test library that writes the lists it is
// to read, so writers and readers agree without starting the program for every line.
#include <array>
#include <cstddef>
#include <cstdint>

namespace vxt::detail {

constexpr std::array<uint32_t, 256> CksumCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

inline constexpr std::array<uint32_t, 256> kCksumCrcTable = CksumCrcTable();

// Running value: start with kCksumCrcStart, feed every byte in order, finish with CksumCrcEnd.
inline constexpr uint32_t kCksumCrcStart = 0xFFFFFFFFu;

inline uint32_t CksumCrcUpdate(uint32_t crc, const unsigned char *data, size_t size)
{
    for (size_t i = 0; i < size; ++i)
        crc = kCksumCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

inline constexpr uint32_t CksumCrcEnd(uint32_t crc)
{
    return crc ^ 0xFFFFFFFFu;
}

} // namespace vxt::detail
