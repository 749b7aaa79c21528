/*
 * Checks the per-thread table of lock files that VLIBCFileLockTableGet hands out: it is kept under
 * a pthread key made before main, and holds one row per well-known lock file with a one-bit mask,
 * then an empty closing row. VLIBCFileLockTableCloseAll closes each row's stream and clears its
 * first state word. A forked child starts with every row closed and both words cleared, while the
 * parent's table is left as it was. The table outlives each test in the same thread, so tests that
 * open streams or set state reset them before they end. A last test checks that a child forked
 * while the pipe-list lock is held starts with that lock released.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <pthread.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "vlibc/lock.h"
#include "vlibc/proc.h"

// The pipe-list lock of the process helpers; the test looks at it in a child.
extern int gPopenLock;
// The thread-specific key under which each thread's table is kept.
extern pthread_key_t gLockTableKey;

namespace {

// Runs fn in a forked child and returns its exit status (-1 when it did not exit).
template <typename Fn> int InChild(Fn fn)
{
    // The child never returns into the test framework: _exit ends it with fn's result and skips
    // atexit handlers and the flushing of stdio buffers it shares with the parent.
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(fn());
    }
    int status = 0;
    // A failed fork, a failed wait or a child killed by a signal all give -1, which none of the
    // child functions here return, so the caller's comparison with 0 fails in those cases.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace

TEST(LockFileTable, NewTableHoldsTheWellKnownFilesClosed)
{
    VLIBC_LOCK_FILE *pTable = VLIBCFileLockTableGet();
    ASSERT_NE(pTable, nullptr) << "the key was not made before main";
    EXPECT_EQ(VLIBCFileLockTableGet(), pTable);

    EXPECT_STREQ(pTable[0].path, "/run/vexasdk/lock/lock_vexainfo");
    EXPECT_EQ(pTable[0].bit, 0x800u);
    EXPECT_STREQ(pTable[5].path, "/run/vexasdk/lock/lock_smb");
    EXPECT_EQ(pTable[5].bit, 0x40u);
    EXPECT_STREQ(pTable[26].path, "/run/vexasdk/lock/lock_sshd_refernce");
    EXPECT_EQ(pTable[26].bit, 0x40000000u);
    EXPECT_STREQ(pTable[27].path, "/run/vexasdk/lock/lock_sftp_currlog");
    EXPECT_EQ(pTable[27].bit, 0x80000000u);

    std::set<uint32_t> bits;
    // VLIBC_LOCK_TABLE_ROWS counts the closing row too, so this loop covers the 28 named rows and
    // row 28 is checked on its own below.
    for (int i = 0; i < VLIBC_LOCK_TABLE_ROWS - 1; ++i) {
        SCOPED_TRACE(pTable[i].path);
        EXPECT_EQ(pTable[i].stream, nullptr);
        EXPECT_EQ(pTable[i].state1, 0);
        EXPECT_EQ(pTable[i].state2, 0);
        EXPECT_EQ(std::string(pTable[i].path).rfind("/run/vexasdk/lock/lock_", 0), 0u);
        // x & (x - 1) clears the lowest set bit, so it is 0 only when at most one bit is set: 0x40
        // & 0x3F is 0, while 0x60 & 0x5F is 0x40.
        EXPECT_EQ(pTable[i].bit & (pTable[i].bit - 1), 0u) << "one bit per row";
        EXPECT_EQ(pTable[i].bit & 0x0Fu, 0u);
        bits.insert(pTable[i].bit);
    }
    // 28 distinct values across the 28 rows show that no two rows share a bit.
    EXPECT_EQ(bits.size(), 28u);
    EXPECT_STREQ(pTable[28].path, "");
    EXPECT_EQ(pTable[28].bit, 0u);
    EXPECT_EQ(pTable[28].stream, nullptr);
}

TEST(LockFileTable, RowsAreTheWellKnownFilesInOrder)
{
    struct Row {
        const char *path;
        uint32_t bit;
    } rows[] = {
        {"/run/vexasdk/lock/lock_vexainfo", 0x800u},
        {"/run/vexasdk/lock/lock_pw", 0x10u},
        {"/run/vexasdk/lock/lock_gr", 0x20u},
        {"/run/vexasdk/lock/lock_rc", 0x80u},
        {"/run/vexasdk/lock/lock_host", 0x100u},
        {"/run/vexasdk/lock/lock_smb", 0x40u},
        {"/run/vexasdk/lock/lock_exports", 0x200u},
        {"/run/vexasdk/lock/lock_nw", 0x400u},
        {"/run/vexasdk/lock/lock_apple", 0x1000u},
        {"/run/vexasdk/lock/lock_snmp", 0x2000u},
        {"/run/vexasdk/lock/lock_win", 0x4000u},
        {"/run/vexasdk/lock/lock_tapebkp", 0x8000u},
        {"/run/vexasdk/lock/lock_connect", 0x10000u},
        {"/run/vexasdk/lock/lock_usbidmap", 0x20000u},
        {"/run/vexasdk/lock/lock_duseruid", 0x40000u},
        {"/run/vexasdk/lock/lock_dusergid", 0x80000u},
        {"/run/vexasdk/lock/lock_fstab", 0x100000u},
        {"/run/vexasdk/lock/lock_hotswap", 0x200000u},
        {"/run/vexasdk/lock/lock_space", 0x400000u},
        {"/run/vexasdk/lock/lock_ttys1", 0x800000u},
        {"/run/vexasdk/lock/lock_srvmgr", 0x1000000u},
        {"/run/vexasdk/lock/lock_vexamount", 0x2000000u},
        {"/run/vexasdk/lock/lock_lunbkptask", 0x4000000u},
        {"/run/vexasdk/lock/lock_lunbkp_env", 0x8000000u},
        {"/run/vexasdk/lock/lock_pkg", 0x10000000u},
        {"/run/vexasdk/lock/lock_ftp_currlog", 0x20000000u},
        {"/run/vexasdk/lock/lock_sshd_refernce", 0x40000000u},
        {"/run/vexasdk/lock/lock_sftp_currlog", 0x80000000u},
    };
    VLIBC_LOCK_FILE *pTable = VLIBCFileLockTableGet();
    ASSERT_NE(pTable, nullptr);
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].path);
        EXPECT_STREQ(pTable[i].path, rows[i].path);
        EXPECT_EQ(pTable[i].bit, rows[i].bit);
    }
}

TEST(LockFileTable, TableIsKeptUnderTheThreadKey)
{
    VLIBC_LOCK_FILE *pTable = VLIBCFileLockTableGet();
    ASSERT_NE(pTable, nullptr);
    EXPECT_EQ(pthread_getspecific(gLockTableKey), pTable);
}

TEST(LockFileTable, EachThreadHasItsOwnTable)
{
    VLIBC_LOCK_FILE *pMine = VLIBCFileLockTableGet();
    VLIBC_LOCK_FILE *pOther = nullptr;
    // -2 is neither 0 nor -1, so a thread that never stored CloseAll's result fails the check.
    int closeAll = -2;
    // A thread without a table gets one from CloseAll; the thread's end frees it.
    std::thread([&] {
        // CloseAll runs first, in a thread that has never asked for its table.
        closeAll = VLIBCFileLockTableCloseAll();
        pOther = VLIBCFileLockTableGet();
    }).join();
    EXPECT_EQ(closeAll, 0);
    EXPECT_NE(pOther, nullptr);
    EXPECT_NE(pOther, pMine);
}

TEST(LockFileTable, CloseAllClosesOpenFilesAndClearsTheFirstStateWord)
{
    VLIBC_LOCK_FILE *pTable = VLIBCFileLockTableGet();
    ASSERT_NE(pTable, nullptr);
    // A real stream gives CloseAll something to fclose; state is set on this open row and also on
    // a row with no stream.
    pTable[3].stream = tmpfile();
    ASSERT_NE(pTable[3].stream, nullptr);
    pTable[3].state1 = 5;
    pTable[3].state2 = 6;
    pTable[20].state1 = 7;

    EXPECT_EQ(VLIBCFileLockTableCloseAll(), 0);
    EXPECT_EQ(pTable[3].stream, nullptr);
    EXPECT_EQ(pTable[3].state1, 0);
    EXPECT_EQ(pTable[3].state2, 6) << "only a fork clears the second word";
    EXPECT_EQ(pTable[20].state1, 0);
    // Reset by hand because CloseAll leaves the second word, and the table carries over into the
    // next test of this thread.
    pTable[3].state2 = 0;
}

TEST(LockFileTable, ForkedChildStartsWithTheTableClosed)
{
    VLIBC_LOCK_FILE *pTable = VLIBCFileLockTableGet();
    ASSERT_NE(pTable, nullptr);
    FILE *pFile = tmpfile();
    ASSERT_NE(pFile, nullptr);
    pTable[1].stream = pFile;
    pTable[1].state1 = 1;
    pTable[1].state2 = 2;
    pTable[27].state2 = 3;

    // Child exit code: 0 when its copy has nothing open and no state left, and the file's
    // descriptor is closed in it.
    const int fd = fileno(pFile);
    // fd is captured by value; F_GETFD failing with EBADF in the child shows that the descriptor
    // itself was closed, not only that the stream pointer was cleared.
    const int rc = InChild([fd] {
        VLIBC_LOCK_FILE *pChild = VLIBCFileLockTableGet();
        for (int i = 0; i < VLIBC_LOCK_TABLE_ROWS - 1; ++i) {
            if (pChild[i].stream || pChild[i].state1 || pChild[i].state2) {
                return 1;
            }
        }
        return fcntl(fd, F_GETFD) == -1 && errno == EBADF ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
    // The parent's own table is untouched.
    EXPECT_EQ(pTable[1].stream, pFile);
    EXPECT_EQ(pTable[1].state2, 2);
    // The state words are cleared by hand, then CloseAll closes pFile, so later tests in this
    // thread see a clean table.
    pTable[1].state1 = pTable[1].state2 = pTable[27].state2 = 0;
    EXPECT_EQ(VLIBCFileLockTableCloseAll(), 0);
    EXPECT_EQ(pTable[1].stream, nullptr);
}

// Both start-up constructors ran before main: the lock table's key and fork
// handler are shown above; here a child forked while the pipe-list lock is held
// must start with it released.
TEST(StartUp, ChildOfAForkStartsWithThePipeListLockReleased)
{
    // The lock is held across the fork inside InChild, and the child reads gPopenLock; the unlock
    // afterwards leaves the parent's lock as it was found.
    VLIBCProcPopenLock();
    const int rc = InChild([] { return gPopenLock == 0 ? 0 : 1; });
    VLIBCProcPopenUnlock();
    EXPECT_EQ(rc, 0);
}
