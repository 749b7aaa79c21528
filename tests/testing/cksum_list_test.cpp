// The list writer's checksums, computed in the test process, against what the cksum stand-in
// prints for the same file: the lists tests write are read back through the stand-in.
#include <gtest/gtest.h>

#include <stdlib.h>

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

TEST(CksumList, ComputedChecksumIsTheStandInsOwn)
{
    struct Row {
        const char *name;
        std::string content;
        const char *crc;   // known value, or nullptr where only the stand-in tells
    };
    const Row rows[] = {
        {"empty", "", "0"},
        {"the usual check string", "123456789", "3421780262"},
        {"one byte", "\xff", nullptr},
        {"one read buffer exactly", vxt::PatternBytes(65536, 1), nullptr},
        {"across read buffers", vxt::PatternBytes(3 * 65536 + 17, 2), nullptr},
    };
    TempDir dir;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path file = dir.path / "file";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << row.content;
        const auto computed = vxt::CksumOf(file);
        EXPECT_EQ(computed, vxt::CksumStandinRun(file));
        EXPECT_EQ(computed.second, std::to_string(row.content.size()));
        if (row.crc != nullptr) {
            EXPECT_EQ(computed.first, row.crc);
        }
    }
}

TEST(CksumList, UnreadableFileIsAnError)
{
    TempDir dir;
    EXPECT_THROW(vxt::CksumOf(dir.path / "missing"), std::runtime_error);
    EXPECT_THROW(vxt::CksumOf(dir.path), std::runtime_error);
}

}  // namespace
