// Writing a status file in place under its lock, on throwaway files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "updt/status.h"
#include "vxtesting/lock_holder.h"
#include "vxtesting/test_data.h"

namespace fs = std::filesystem;

namespace {

class WriteFileLocked : public ::testing::Test {
protected:
    std::string Read(const std::string &path) const
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void Write(const std::string &path, const std::string &content) const
    {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
    vxt::TempDir dir_{"status"};
    // Built from dir_, so dir_ must stay declared above it; members are initialized in declaration
    // order.
    std::string path_ = (dir_ / "update.progress").string();
};

}  // namespace

// The last argument chooses retrying, 1 here and 0 elsewhere; a new file holds exactly the text
// given.
TEST_F(WriteFileLocked, CreatesAMissingFileWithExactlyTheText)
{
    EXPECT_EQ(UPDTWriteFileLocked(path_.c_str(), "A:10:      ", 1), UPDT_WRITE_OK);
    EXPECT_EQ(Read(path_), "A:10:      ");
}

// A file it makes is for root alone to write even under a process umask that masks nothing.
TEST_F(WriteFileLocked, CreatesAFileOnlyRootWrites)
{
    // The old mask is restored before any assertion, because a failing ASSERT returns at once and
    // would leave umask 0 for later tests.
    const mode_t mask = umask(0);
    const int result = UPDTWriteFileLocked(path_.c_str(), "A:10:      ", 1);
    umask(mask);
    ASSERT_EQ(result, UPDT_WRITE_OK);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    // Masking with 07777 keeps the permission and special bits, so the mode must be exactly 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(WriteFileLocked, RewritesInPlaceWithoutTruncating)
{
    Write(path_, "P:100:      and more");
    EXPECT_EQ(UPDTWriteFileLocked(path_.c_str(), "P:5:      ", 0), UPDT_WRITE_OK);
    // The 10-byte text replaces bytes 0 to 9, and bytes 10 to 19, "  and more", stay: the result
    // is "P:5:" then eight spaces then "and more".
    EXPECT_EQ(Read(path_), "P:5:        and more");
}

TEST_F(WriteFileLocked, GivesUpWhileAnotherProcessHoldsTheLock)
{
    Write(path_, "C:40:      ");
    vxt::LockHolder holder(path_.c_str());
    ASSERT_TRUE(holder.held());
    // Neither a single attempt nor retrying outlasts the held lock; both give up and leave the
    // file as it was.
    for (int retry : {0, 1}) {
        SCOPED_TRACE(retry ? "with retries" : "single attempt");
        EXPECT_EQ(UPDTWriteFileLocked(path_.c_str(), "C:50:      ", retry), UPDT_WRITE_LOCK_FAILED);
        EXPECT_EQ(Read(path_), "C:40:      ");
    }
}

TEST_F(WriteFileLocked, WritesOnceTheLockIsFree)
{
    Write(path_, "C:40:      ");
    { vxt::LockHolder holder(path_.c_str()); }
    // The holder's block has closed, so its lock is gone before this call.
    EXPECT_EQ(UPDTWriteFileLocked(path_.c_str(), "C:50:      ", 0), UPDT_WRITE_OK);
    EXPECT_EQ(Read(path_), "C:50:      ");
}

// The status files live in world-writable /tmp: a link planted at their name is refused
// instead of being written through.
TEST_F(WriteFileLocked, RefusesAPlantedLink)
{
    const std::string victim = (dir_ / "victim").string();
    Write(victim, "precious");
    fs::create_symlink(victim, path_);
    // A link naming an existing file is not opened; the file behind it keeps its text.
    EXPECT_EQ(UPDTWriteFileLocked(path_.c_str(), "A:-21:      ", 1), UPDT_WRITE_OPEN_FAILED);
    EXPECT_EQ(Read(victim), "precious");

    fs::remove(path_);
    // A link naming nothing yet must not make the call create the file it names.
    fs::create_symlink(dir_ / "created", path_);
    EXPECT_EQ(UPDTWriteFileLocked(path_.c_str(), "A:-21:      ", 1), UPDT_WRITE_OPEN_FAILED);
    EXPECT_FALSE(fs::exists(dir_ / "created"));
}

TEST_F(WriteFileLocked, UnopenablePathFails)
{
    // A path under a missing directory is not created, and a directory cannot be opened as the
    // file.
    EXPECT_EQ(UPDTWriteFileLocked((dir_ / "missing" / "file").c_str(), "x", 1), UPDT_WRITE_OPEN_FAILED);
    EXPECT_EQ(UPDTWriteFileLocked(dir_.c_str(), "x", 1), UPDT_WRITE_OPEN_FAILED);
}
