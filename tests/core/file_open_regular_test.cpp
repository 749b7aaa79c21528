// Opening files that come from outside the program: only regular files, never blocking.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "vlibc/file.h"
#include "vxtesting/test_data.h"

namespace fs = std::filesystem;

namespace {

// A regression that blocks on a FIFO must end the test program, not hang the suite.
struct HangGuard {
    // SIGALRM's default action ends the process, so an open that blocks ends the whole run after
    // 60 seconds; the destructor cancels the alarm when the test ends.
    HangGuard() { alarm(60); }
    ~HangGuard() { alarm(0); }
};

class FileOpenRegular : public ::testing::Test {
protected:
    vxt::TempDir dir_{"open-regular"};
    HangGuard guard_;
};

void MakeSocket(const fs::path &path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path must hold the path and its closing null byte, so the length must be strictly less
    // than its size.
    ASSERT_LT(path.string().size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    close(fd);
}

}  // namespace

TEST_F(FileOpenRegular, OnlyARegularFileIsOpened)
{
    struct Row {
        const char *name;
        std::function<void(const fs::path &dir, const fs::path &at)> make;
        int flags;
        int error;  // 0: opened
    };
    const auto regular = [](const fs::path &, const fs::path &at) { std::ofstream(at) << "key=value\n"; };
    // O_NOFOLLOW refuses any link with ELOOP, even a dangling one; without it a dangling link
    // gives ENOENT, and any flag other than O_NOFOLLOW gives EINVAL.
    const Row rows[] = {
        {"regular file", regular, 0, 0},
        {"regular file, links refused", regular, O_NOFOLLOW, 0},
        {"link to a regular file",
         [](const fs::path &dir, const fs::path &at) {
             std::ofstream(dir / "real") << "key=value\n";
             fs::create_symlink(dir / "real", at);
         },
         0, 0},
        {"link to a regular file, links refused",
         [](const fs::path &dir, const fs::path &at) {
             std::ofstream(dir / "real") << "key=value\n";
             fs::create_symlink(dir / "real", at);
         },
         O_NOFOLLOW, ELOOP},
        {"FIFO", [](const fs::path &, const fs::path &at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }, 0, EINVAL},
        {"link to a FIFO",
         [](const fs::path &dir, const fs::path &at) {
             ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
             fs::create_symlink(dir / "fifo", at);
         },
         0, EINVAL},
        {"link to a character device", [](const fs::path &, const fs::path &at) { fs::create_symlink("/dev/null", at); },
         0, EINVAL},
        {"socket", [](const fs::path &, const fs::path &at) { MakeSocket(at); }, 0, EINVAL},
        {"directory", [](const fs::path &, const fs::path &at) { fs::create_directory(at); }, 0, EISDIR},
        {"missing", [](const fs::path &, const fs::path &) {}, 0, ENOENT},
        {"dangling link", [](const fs::path &dir, const fs::path &at) { fs::create_symlink(dir / "gone", at); }, 0,
         ENOENT},
        {"dangling link, links refused",
         [](const fs::path &dir, const fs::path &at) { fs::create_symlink(dir / "gone", at); }, O_NOFOLLOW, ELOOP},
        {"flags other than O_NOFOLLOW", regular, O_RDWR, EINVAL},
    };
    int n = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path at = dir_ / ("entry" + std::to_string(n++));
        row.make(dir_, at);
        // Cleared so that an errno left over from making the entry cannot pass the check.
        errno = 0;
        const int fd = VLIBCFileOpenRegular(at.c_str(), row.flags);
        if (row.error != 0) {
            EXPECT_EQ(fd, -1);
            EXPECT_EQ(errno, row.error) << strerror(errno);
            // Closes a descriptor opened against expectation, so it does not leak into the later
            // rows.
            if (fd >= 0) {
                close(fd);
            }
            continue;
        }
        // The FIFO rows show that opening never blocks, yet the descriptor handed back for a
        // regular file must still be in blocking mode and close-on-exec.
        ASSERT_GE(fd, 0) << strerror(errno);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "reads must block as usual";
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "started programs must not inherit it";
        char buffer[16] = {};
        // "key=value\n" is 10 bytes; reading at most 15 keeps the zeroed last byte as the
        // terminator that the string comparison needs.
        EXPECT_EQ(read(fd, buffer, sizeof buffer - 1), 10);
        EXPECT_STREQ(buffer, "key=value\n");
        close(fd);
    }
}

TEST_F(FileOpenRegular, StreamReadsTheFileAndRefusesAFifo)
{
    std::ofstream(dir_ / "list") << "line one\n";
    FILE *fp = VLIBCFileOpenRegularStream((dir_ / "list").c_str(), 0);
    ASSERT_NE(fp, nullptr);
    char line[32] = {};
    EXPECT_NE(fgets(line, sizeof line, fp), nullptr);
    EXPECT_STREQ(line, "line one\n");
    fclose(fp);

    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    errno = 0;
    EXPECT_EQ(VLIBCFileOpenRegularStream((dir_ / "fifo").c_str(), 0), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // A null path gives a null stream; errno is not checked in that case.
    EXPECT_EQ(VLIBCFileOpenRegularStream(nullptr, 0), nullptr);
}
