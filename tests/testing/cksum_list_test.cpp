// The list writer's checksums, computed in the test process, against what the cksum stand-in
// prints for the same file: the lists tests write are read back through the stand-in.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "vxtesting/cksum_list.h"
#include "vxtesting/test_data.h"

namespace {

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir()
    {
        std::string tmpl = "/tmp/vxt-cksum-XXXXXX";
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        path = tmpl;
    }
    ~TempDir() { fs::remove_all(path); }
};

// The CRC bit by bit, as its definition reads: what the table-driven code must agree with.
std::string BitwiseCrc(const std::string &content)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (const char c : content) {
        crc ^= static_cast<unsigned char>(c);
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return std::to_string(crc ^ 0xFFFFFFFFu);
}

TEST(CksumList, ComputedChecksumIsTheStandInsOwn)
{
    struct Row {
        const char *name;
        std::string content;
    };
    const Row rows[] = {
        {"empty", ""},
        {"the usual check string", "123456789"},
        {"one byte", "\xff"},
        {"seven bytes, all ones", std::string(7, '\xff')},
        {"one read buffer exactly", vxt::PatternBytes(65536, 1)},
        {"across read buffers, a tail of odd length", vxt::PatternBytes(3 * 65536 + 13, 2)},
    };
    TempDir dir;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = dir.path / "file";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << row.content;
        const auto computed = vxt::CksumOf(file);
        EXPECT_EQ(computed, vxt::CksumStandinRun(file));
        EXPECT_EQ(computed.first, BitwiseCrc(row.content));
        EXPECT_EQ(computed.second, std::to_string(row.content.size()));
    }
    // The check value every implementation of this CRC gives.
    EXPECT_EQ(BitwiseCrc("123456789"), "3421780262");
}

TEST(CksumList, UnreadableFileIsAnError)
{
    TempDir dir;
    EXPECT_THROW(vxt::CksumOf(dir.path / "missing"), std::runtime_error);
    EXPECT_THROW(vxt::CksumOf(dir.path), std::runtime_error);
}

}  // namespace
