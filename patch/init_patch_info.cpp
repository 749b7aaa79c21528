// The helpers below log under the name of the operation they serve.
#define UNIT_LOG_OP "UPDTInitPatchInfo"

#include "mtd_patch.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "internal_mtd.h"
#include "vlibc/log.h"
#include "vlibc/proc.h"
#include "vlibc/tmp_names.h"

namespace {

constexpr char kBootLoaderImage[] = "RedBoot.msys";

// The image padded with erased bytes, in a file of our own: mkstemp makes a new name with
// O_EXCL, so nothing planted in /tmp (a link, a directory) is followed or written into.
class PaddedImage {
public:
    PaddedImage()
    {
        std::snprintf(m_szPath, sizeof m_szPath, "%s", VLIBC_TMP_IMAGE_BUFFER_TEMPLATE);
        m_fd = mkostemp(m_szPath, O_CLOEXEC);
    }
    ~PaddedImage()
    {
        if (m_fd < 0) {
            return;
        }
        const int savedErrno = errno;
        if (unlink(m_szPath) != 0) {
            ERROR_AT("fail to remove %s (%m)", m_szPath);
        }
        close(m_fd);
        errno = savedErrno;
    }
    PaddedImage(const PaddedImage &) = delete;
    PaddedImage &operator=(const PaddedImage &) = delete;

    bool Made() const { return m_fd >= 0; }
    int Fd() const { return m_fd; }
    const char *Path() const { return m_szPath; }

private:
    char m_szPath[32] = {};
    int m_fd = -1;
};

// Appends count bytes of 0xFF, the value of erased flash, at the end of the file.
bool AppendErased(int fd, long long count)
{
    if (lseek(fd, 0, SEEK_END) < 0) {
        return false;
    }
    char fill[4096];
    std::memset(fill, 0xFF, sizeof fill);
    while (count > 0) {
        const size_t chunk = static_cast<size_t>(std::min<long long>(count, sizeof fill));
        const ssize_t n = write(fd, fill, chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        count -= n;
    }
    return true;
}

// The comparison cannot be made: the boot loader that booted this system stays, and the log
// says why instead of claiming a match. Not so when it differs from the set of an interrupted
// update whose backup is gone: this run goes on only because it rewrites it.
bool SkipUnchecked(const char *szPart, const char *szImage, const char *szReason)
{
    if (UPDTMtdUnresolvedDiffers(szPart)) {
        syslog(LOG_ERR, "Writing %s unchecked (%s): [%s] differs from the set of an interrupted update", szImage,
               szReason, szPart);
        return false;
    }
    syslog(LOG_ERR, "Skipping %s: %s", szImage, szReason);
    return true;
}

// True when the boot-loader partition already holds this image: the image padded with erased
// bytes to the partition's size has the partition's checksum.
bool BootLoaderAlreadyInFlash(const char *szPart, const char *szImage, uint32_t datalen)
{
    char szDevice[32];
    UPDTMtdFormat(szDevice, sizeof szDevice, "%s%d", "/dev/mtd", 0);
    char szFlashCksum[16], szFlashSize[16];
    if (UPDTGetCksum(szDevice, szFlashCksum, szFlashSize) != 0) {
        return SkipUnchecked(szPart, szImage, "the checksum of /dev/mtd0 cannot be read");
    }
    PaddedImage padded;
    if (!padded.Made()) {
        ERROR_AT("fail to create %s (%m)", padded.Path());
        return SkipUnchecked(szPart, szImage, "no temporary file for the padded image");
    }
    const int status = UPDTMtdExec("/bin/cp", szImage, padded.Path());
    if (status != 0) {
        ERROR_AT("fail to copy Image (%s) to a temp file. WEXITSTATUS()=%d", szImage, status);
        return false;
    }
    const long long padding = std::strtoll(szFlashSize, nullptr, 10) - static_cast<long long>(datalen);
    if (!AppendErased(padded.Fd(), padding)) {
        // An image that could not be padded cannot match: write it.
        ERROR_AT("fail to pad %s (%m)", padded.Path());
        return false;
    }
    char szImageCksum[16], szImageSize[16];
    if (UPDTGetCksum(padded.Path(), szImageCksum, szImageSize) != 0) {
        return SkipUnchecked(szPart, szImage, "the checksum of the padded image cannot be read");
    }
    if (std::strcmp(szFlashCksum, szImageCksum) != 0) {
        return false;
    }
    syslog(LOG_ERR, "Skipping %s due to the checksum matches", szImage);
    return true;
}

int32_t Balance(uint32_t size, uint64_t blocks)
{
    const int64_t balance = static_cast<int64_t>(size / gEraseBlockSize) - static_cast<int64_t>(blocks);
    // Only an absurd image reaches the limit; the block total refuses it afterwards.
    return balance < INT32_MIN ? INT32_MIN : static_cast<int32_t>(balance);
}

uint64_t BlocksOf(uint64_t bytes)
{
    return (bytes + gEraseBlockSize - 1) / gEraseBlockSize;
}

// The row keeps what the flash holds now.
void KeepFlash(UPDT_PATCH_INFO &row, const FIS_DIR_ENTRY &entry)
{
    row.start = entry.flash_base;
    row.size = entry.size;
    row.datalen = entry.data_length;
    row.balance = Balance(row.size, BlocksOf(row.datalen));
    row.nadjust = 0;
    row.fneedupdate = 0;
}

// True when the run may change the row's partition: it writes the row, or, when some row does
// not fit, the resizing may move or resize any partition that is not fixed.
bool Changed(const UPDT_PATCH_INFO &row, bool resizing)
{
    return row.fneedupdate != 0 || (resizing && row.part != nullptr && !UPDTIsFixedPartition(row.part));
}

// A partition the run changes sharing flash bytes with another of the table: erasing it would
// destroy the other. Partitions the run leaves alone may overlap as they always have. idx holds
// each row's directory record.
bool PartitionsOverlap(const FIS_DIR_ENTRY *fis, const int *idx)
{
    bool resizing = false;
    for (int i = 0; i < gMtdPatchCount; ++i) {
        resizing = resizing || grgMtdPatchInfo[i].balance < 0;
    }
    for (int i = 0; i < gMtdPatchCount; ++i) {
        for (int j = i + 1; j < gMtdPatchCount; ++j) {
            if (idx[i] == idx[j] || (!Changed(grgMtdPatchInfo[i], resizing) && !Changed(grgMtdPatchInfo[j], resizing))) {
                continue;
            }
            const FIS_DIR_ENTRY &a = fis[idx[i]];
            const FIS_DIR_ENTRY &b = fis[idx[j]];
            const uint64_t aEnd = static_cast<uint64_t>(a.flash_base) + a.size;
            const uint64_t bEnd = static_cast<uint64_t>(b.flash_base) + b.size;
            if (a.size == 0 || b.size == 0 || aEnd <= b.flash_base || bEnd <= a.flash_base) {
                continue;
            }
            const std::string_view aName = UPDTMtdRecordName(a), bName = UPDTMtdRecordName(b);
            ERROR_OP_LINE("partitions [%.*s] 0x%08X+0x%X and [%.*s] 0x%08X+0x%X overlap",
                          static_cast<int>(aName.size()), aName.data(), a.flash_base, a.size,
                          static_cast<int>(bName.size()), bName.data(), b.flash_base, b.size);
            return true;
        }
    }
    return false;
}

// The erase block of the flash, from the device that holds the directory; false when unknown.
bool ReadEraseBlockSize()
{
    const char *szFisDevice = SzUPDTGetDeviceByName("FIS Directory");
    mtd_info_user info{};
    if (szFisDevice == nullptr || VEXAMTDGetDeviceInfo(szFisDevice, &info, sizeof info) != 0) {
        ERROR_OP_LINE("fail to get device info");
        return false;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        ERROR_OP_LINE("gEraseBlockSize == 0");
        return false;
    }
    return true;
}

// The flash the directory describes: from the boot loader's base to the end of the directory's
// own partition. 0 when the directory does not say.
uint32_t FlashSize(const FIS_DIR_ENTRY *fis, int count)
{
    uint32_t fisBase = 0, fisSize = 0, bootBase = 0;
    for (int i = 0; i < count; ++i) {
        const std::string_view name = UPDTMtdRecordName(fis[i]);
        if (name.size() == 13 && strncasecmp(name.data(), "FIS Directory", 13) == 0) {
            fisBase = fis[i].flash_base;
            fisSize = fis[i].size;
        } else if (name.size() == 7 && strncasecmp(name.data(), "RedBoot", 7) == 0) {
            bootBase = fis[i].flash_base;
        }
    }
    if (fisSize == 0 || fisBase <= bootBase) {
        ERROR_OP_LINE("ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", static_cast<unsigned long>(fisBase),
                      static_cast<unsigned long>(bootBase), static_cast<unsigned long>(fisSize));
        ERROR_OP_LINE("flashsize == 0");
        return 0;
    }
    // A directory whose last record runs past the 32-bit address space describes no flash.
    const uint64_t flashEnd = static_cast<uint64_t>(fisBase) + fisSize;
    const uint32_t flashSize = flashEnd > UINT32_MAX ? 0 : static_cast<uint32_t>(flashEnd - bootBase);
    if (flashSize == 0) {
        ERROR_OP_LINE("flashsize == 0");
    }
    return flashSize;
}

// Plans row i: its partition's place from the directory (idx, its record), and what the image
// in the patch needs (blocks, the erase blocks it writes; 0 when the flash is kept). False when
// the partition is not in the directory.
bool PlanRow(int i, const FIS_DIR_ENTRY *fis, int count, int &idx, uint64_t &blocks)
{
    UPDT_PATCH_INFO &row = grgMtdPatchInfo[i];
    idx = GetIdxByName(row.part, fis, count);
    if (idx < 0) {
        ERROR_OP_LINE("get idx of partition %d [%s] fail", i, row.part != nullptr ? row.part : "(null)");
        return false;
    }
    const FIS_DIR_ENTRY &entry = fis[idx];
    blocks = 0;
    struct stat st {};
    if (row.file == nullptr || stat(row.file, &st) != 0) {
        ERROR_OP_LINE("file [%s] not included in the patch package ", row.file != nullptr ? row.file : "(null)");
        KeepFlash(row, entry);
    } else {
        row.datalen = static_cast<uint32_t>(st.st_size);
        blocks = BlocksOf(static_cast<uint64_t>(st.st_size));
        row.start = entry.flash_base;
        row.size = entry.size;
        row.balance = Balance(row.size, blocks);
        row.nadjust = 0;
        row.fneedupdate = 1;
        // Only a regular file is compared: reading a FIFO planted at the image's name would
        // block the run for ever. Whatever else stands there is refused by the write.
        if (S_ISREG(st.st_mode) && std::strcmp(row.file, kBootLoaderImage) == 0 &&
            BootLoaderAlreadyInFlash(row.part, row.file, row.datalen)) {
            KeepFlash(row, entry);
            blocks = 0;
        }
    }
    syslog(LOG_ERR,
           "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08lX] nblock[%d] balance[%d] "
           "fneedupdate[%d]",
           row.part, row.file != nullptr ? row.file : "(null)", row.start, static_cast<int>(row.size),
           static_cast<unsigned long>(row.datalen), static_cast<int>(std::min<uint64_t>(blocks, INT32_MAX)),
           row.balance, row.fneedupdate);
    return true;
}

}  // namespace

int UPDTInitPatchInfo(FIS_DIR_ENTRY *fis, int count)
{
    if (fis == nullptr || count <= 0 || gMtdPatchCount > UPDT_MTD_PATCH_ROWS) {
        ERROR_OP_LINE("parameter error ");
        return -1;
    }
    if (!ReadEraseBlockSize()) {
        return -1;
    }
    const uint32_t flashSize = FlashSize(fis, count);
    if (flashSize == 0) {
        return -1;
    }
    syslog(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, gEraseBlockSize);
    if (gMtdPatchCount <= 0) {
        return 0;
    }

    uint64_t total = 0;
    int rgIdx[UPDT_MTD_PATCH_ROWS];
    for (int i = 0; i < gMtdPatchCount; ++i) {
        uint64_t blocks = 0;
        if (!PlanRow(i, fis, count, rgIdx[i], blocks)) {
            return -1;
        }
        total += blocks;
    }
    if (PartitionsOverlap(fis, rgIdx)) {
        return -1;
    }
    if (total > flashSize / gEraseBlockSize) {
        ERROR_OP_LINE("the binary size exceeds flash size limit(total = %d)",
                      static_cast<int>(std::min<uint64_t>(total, INT32_MAX)));
        return -1;
    }
    return 0;
}
