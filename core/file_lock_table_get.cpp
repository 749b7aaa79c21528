/*
 * Keeps one table of lock-file rows per thread, made on the first VLIBCFileLockTableGet call and
 * filled from kLockFiles, then ended by a terminator row whose bit is zero. A pthread key created
 * at load time holds each table, and VLIBCFileLockTableFree closes its streams and frees it when
 * the thread exits. In a forked child, the fork handler closes the copied descriptors without
 * freeing any stream. Until a thread calls VLIBCFileLockTableGet, CurrentTable yields null, and
 * the functions that use it do nothing for that thread.
 */
#include "internal_lock_table.h"
#include "vlibc/error.h"
#include "vlibc/lock.h"
#include "vlibc/log.h"

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <pthread.h>
#include <unistd.h>

namespace {

struct LockFileRow {
    const char *path;
    uint32_t bit;
};

// The well-known lock files, in table order; bits 0x01 to 0x08 belong to none.
constexpr LockFileRow kLockFiles[] = {
    {"/run/vexasdk/lock/lock_vexainfo", 0x800},
    {"/run/vexasdk/lock/lock_pw", 0x10},
    {"/run/vexasdk/lock/lock_gr", 0x20},
    {"/run/vexasdk/lock/lock_rc", 0x80},
    {"/run/vexasdk/lock/lock_host", 0x100},
    {"/run/vexasdk/lock/lock_smb", 0x40},
    {"/run/vexasdk/lock/lock_exports", 0x200},
    {"/run/vexasdk/lock/lock_nw", 0x400},
    {"/run/vexasdk/lock/lock_apple", 0x1000},
    {"/run/vexasdk/lock/lock_snmp", 0x2000},
    {"/run/vexasdk/lock/lock_win", 0x4000},
    {"/run/vexasdk/lock/lock_tapebkp", 0x8000},
    {"/run/vexasdk/lock/lock_connect", 0x10000},
    {"/run/vexasdk/lock/lock_usbidmap", 0x20000},
    {"/run/vexasdk/lock/lock_duseruid", 0x40000},
    {"/run/vexasdk/lock/lock_dusergid", 0x80000},
    {"/run/vexasdk/lock/lock_fstab", 0x100000},
    {"/run/vexasdk/lock/lock_hotswap", 0x200000},
    {"/run/vexasdk/lock/lock_space", 0x400000},
    {"/run/vexasdk/lock/lock_ttys1", 0x800000},
    {"/run/vexasdk/lock/lock_srvmgr", 0x1000000},
    {"/run/vexasdk/lock/lock_vexamount", 0x2000000},
    {"/run/vexasdk/lock/lock_lunbkptask", 0x4000000},
    {"/run/vexasdk/lock/lock_lunbkp_env", 0x8000000},
    {"/run/vexasdk/lock/lock_pkg", 0x10000000},
    {"/run/vexasdk/lock/lock_ftp_currlog", 0x20000000},
    {"/run/vexasdk/lock/lock_sshd_refernce", 0x40000000},
    {"/run/vexasdk/lock/lock_sftp_currlog", 0x80000000},
};
// The table holds one more row than the list, for the terminator row that
// VLIBCFileLockTableCloseAll stops at.
static_assert(std::size(kLockFiles) + 1 == VLIBC_LOCK_TABLE_ROWS);

} // namespace

// Each thread's table, freed with the thread by VLIBCFileLockTableFree.
pthread_key_t gLockTableKey;

namespace {

// Set only when pthread_key_create succeeded; VLIBCFileLockTableGet then fails with EINVAL instead
// of using the key.
bool gLockTableKeyMade = false; // a key that was never made must not be used

// The calling thread's table, without making one.
VLIBC_LOCK_FILE *CurrentTable()
{
    return gLockTableKeyMade ? static_cast<VLIBC_LOCK_FILE *>(pthread_getspecific(gLockTableKey)) : nullptr;
}

} // namespace

__attribute__((constructor)) void VLIBCFileLockTableInit()
{
    // At thread exit, pthread passes the thread's non-null table to VLIBCFileLockTableFree.
    int rc = pthread_key_create(&gLockTableKey, VLIBCFileLockTableFree);
    gLockTableKeyMade = rc == 0;
    if (rc != 0) {
        errno = rc;
        ERROR_AT("Failed to create key (%m)");
    }
    // Only a child handler is registered; the parent's tables are left untouched across the fork.
    rc = pthread_atfork(nullptr, nullptr, VLIBCFileLockTableAtForkChild);
    if (rc != 0) {
        errno = rc;
        ERROR_AT("Failed to register fork handler (%m)");
    }
}

VLIBC_LOCK_FILE *VLIBCFileLockTableGet()
{
    VLIBC_LOCK_FILE *pTable = CurrentTable();
    if (pTable) {
        return pTable;
    }
    // calloc zeroes every row, so each stream starts null, each state word zero, and the last
    // row's bit stays 0 as the terminator.
    pTable = static_cast<VLIBC_LOCK_FILE *>(calloc(VLIBC_LOCK_TABLE_ROWS, sizeof(VLIBC_LOCK_FILE)));
    if (!pTable) {
        ERROR_AT("Failed to create lock table (%m)");
        VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    int i = 0;
    for (const LockFileRow &row : kLockFiles) {
        pTable[i].path = row.path;
        pTable[i].bit = row.bit;
        ++i;
    }
    // i now equals the list's length, so this names the terminator row.
    pTable[i].path = "";

    // pthread_setspecific returns its error rather than setting errno.
    const int rc = gLockTableKeyMade ? pthread_setspecific(gLockTableKey, pTable) : EINVAL;
    // A table that could not be stored is freed, so the next call tries again from the start.
    if (rc != 0) {
        errno = rc;
        ERROR_AT("Failed to set thread specific data (%m)");
        if (rc == ENOMEM) {
            VLIBC_ERROR_SET(VLIBC_ERR_OUT_OF_MEMORY);
        } else {
            VLIBC_ERROR_SET(VLIBC_ERR_PROCESS);
        }
        VLIBCFileLockTableFree(pTable);
        return nullptr;
    }
    return pTable;
}

int VLIBCFileLockTableCloseAll()
{
    VLIBC_LOCK_FILE *pTable = VLIBCFileLockTableGet();
    if (!pTable) {
        return -1;
    }
    int result = 0;
    // Walks rows until the zero bit of the terminator; a failed fclose still clears the row and
    // the loop goes on.
    for (VLIBC_LOCK_FILE *pRow = pTable; pRow->bit != 0; ++pRow) {
        pRow->state1 = 0;
        if (pRow->stream) {
            if (fclose(pRow->stream) != 0) {
                result = -1;
            }
            pRow->stream = nullptr;
        }
    }
    return result;
}

// Writes at most one descriptor per listed file and returns how many; a thread with no table gets
// 0, and none is made for it.
int VLIBCFileLockTableOpenFds(int rgFds[VLIBC_LOCK_TABLE_ROWS])
{
    const VLIBC_LOCK_FILE *pTable = CurrentTable();
    int count = 0;
    for (size_t i = 0; pTable && i < std::size(kLockFiles); ++i) {
        if (pTable[i].stream) {
            rgFds[count++] = fileno(pTable[i].stream);
        }
    }
    return count;
}

namespace {

// In a forked child: the descriptors of the copied table's streams are closed, and the rows
// forget them. The streams themselves are left as they are: closing them would free memory, and
// another thread of the parent may have held the allocator's lock at the fork.
void CloseCopiedTable(bool fBothWords)
{
    VLIBC_LOCK_FILE *pTable = CurrentTable();
    if (!pTable) {
        return;
    }
    for (size_t i = 0; i < std::size(kLockFiles); ++i) {
        if (pTable[i].stream) {
            // Closes only the descriptor. The stream is dropped from the row without fclose.
            close(fileno(pTable[i].stream));
            pTable[i].stream = nullptr;
        }
        pTable[i].state1 = 0;
        // The fork handler clears both state words; VLIBCFileLockTableCloseInChild keeps state2.
        if (fBothWords) {
            pTable[i].state2 = 0;
        }
    }
}

} // namespace

void VLIBCFileLockTableAtForkChild()
{
    CloseCopiedTable(true);
}

void VLIBCFileLockTableCloseInChild()
{
    CloseCopiedTable(false);
}

// Used both as the key's destructor and on the failure path of VLIBCFileLockTableGet.
void VLIBCFileLockTableFree(void *pTable)
{
    if (!pTable) {
        return;
    }
    auto *pRows = static_cast<VLIBC_LOCK_FILE *>(pTable);
    for (size_t i = 0; i < std::size(kLockFiles); ++i) {
        if (pRows[i].stream) {
            fclose(pRows[i].stream);
        }
    }
    free(pTable);
}
