// The emulated NOR flash: state, NOR rules and the FUSE low-level handlers.
#define FUSE_USE_VERSION 314
#include "vxtesting/flash.h"

#include "fuse_reply.h"
#include "internal.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <strings.h>
#include <thread>


namespace vxt {

namespace {

// The request numbers, computed here independently of the product's header
// from the direction, type, number and argument size the driver defines.
struct EraseArg { uint32_t start; uint32_t length; };
struct PlaceArg { uint32_t offset; uint32_t size; };
struct FisEntryArg { char name[16]; uint32_t flashBase; uint32_t size; uint32_t dataLength; };
struct InfoArg {
    uint8_t type;
    uint32_t flags;
    uint32_t size;
    uint32_t erasesize;
    uint32_t writesize;
    uint32_t oobsize;
    uint64_t padding;
};
// sizeof feeds the size field of _IOR and _IOW, so these layouts fix the request numbers below.
// InfoArg is 1 byte of type, 3 bytes of padding, five 32-bit fields and an 8-byte field at offset
// 24, 32 bytes in all.
static_assert(sizeof(EraseArg) == 8 && sizeof(PlaceArg) == 8);
static_assert(sizeof(FisEntryArg) == 28 && sizeof(InfoArg) == 32);

constexpr unsigned kGetInfo = _IOR('M', 1, InfoArg);
constexpr unsigned kErase = _IOW('M', 2, EraseArg);
constexpr unsigned kLock = _IOW('M', 5, EraseArg);
constexpr unsigned kUnlock = _IOW('M', 6, EraseArg);
constexpr unsigned kPlace = _IOW('M', 0x16, PlaceArg);
constexpr unsigned kFisEntry = _IOW('M', 0x17, FisEntryArg);
static_assert(kGetInfo == 0x80204D01u && kErase == 0x40084D02u && kLock == 0x40084D05u);
static_assert(kUnlock == 0x40084D06u && kPlace == 0x40084D16u && kFisEntry == 0x401C4D17u);

// The eight-partition driver's requests in the form FUSE can carry: the size field states the
// argument's real size (the driver's own numbers say 4 for all three; msys_requests.h maps them).
constexpr int kMSysPartitions = 8;
constexpr unsigned kMSysFormat = _IOW('M', 0x18, uint32_t);                       // unit count
constexpr unsigned kMSysPartition = _IOW('M', 0x19, uint32_t[kMSysPartitions]);   // unit counts
constexpr unsigned kMSysGetTable = _IOR('M', 0x1a, uint32_t[2 * kMSysPartitions]); // {size, data length}
static_assert(kMSysFormat == 0x40044D18u && kMSysPartition == 0x40204D19u && kMSysGetTable == 0x80404D1Au);

constexpr uint8_t kTypeNor = 3;               // MTD_NORFLASH
constexpr uint32_t kFlagsNor = 0x400 | 0x800; // MTD_WRITEABLE | MTD_BIT_WRITEABLE
// Each directory record is 256 bytes; a record whose first byte is 0xFF ends the directory.
constexpr size_t kRecord = 256;

// Inode 1 is the mount's root directory. Devices take inodes from 2 upward in device order, and
// the whole-flash image takes the next one (see ImageIno).
constexpr fuse_ino_t kRootIno = 1;
constexpr fuse_ino_t kFirstDeviceIno = 2;

// Writes v little-endian whatever the host's byte order; GetLe32 reads the same form back.
void PutLe32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t GetLe32(const uint8_t *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Memory a fork leaves out. The code under test forks for every program it starts, and a fork
// copies the page tables of everything the test process holds; the flash array and the kept
// random contents (megabytes) are only ever used by this process (the test and its FUSE
// thread), never by a child. The sanitizers keep the heap, so they see every access.
#if defined(__SANITIZE_ADDRESS__)
#define VXT_FLASH_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VXT_FLASH_HEAP 1
#endif
#endif
#ifdef VXT_FLASH_HEAP
// Under AddressSanitizer the plain allocator is used, so the sanitizer tracks these buffers.
template <typename T> using Unforked = std::allocator<T>;
#else
template <typename T> struct Unforked {
    using value_type = T;
    Unforked() = default;
    template <typename U> Unforked(const Unforked<U> &) {}
    // Each allocation is its own anonymous mapping marked MADV_DONTFORK, so a child made by fork
    // gets no copy of these pages. A request for 0 bytes still maps 1 byte, which the kernel
    // rounds up to a page, so that mmap gets a valid length.
    T *allocate(size_t n)
    {
        const size_t bytes = std::max<size_t>(n * sizeof(T), 1);
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        if (madvise(p, bytes, MADV_DONTFORK) != 0) {
            munmap(p, bytes);
            throw std::bad_alloc();
        }
        return static_cast<T *>(p);
    }
    // deallocate recomputes the size the same way allocate did, so munmap releases exactly that
    // mapping.
    void deallocate(T *p, size_t n) { munmap(p, std::max<size_t>(n * sizeof(T), 1)); }
    // The allocator holds no state, so any two compare equal and either may free what the other
    // allocated.
    template <typename U> bool operator==(const Unforked<U> &) const { return true; }
};
#endif
using UnforkedBytes = std::vector<uint8_t, Unforked<uint8_t>>;

// plan is the fault as requested; seen counts the operations that have matched it so far.
struct Fault {
    FlashFault plan;
    int seen = 0;
};

// What a fault decided for one operation.
struct Verdict {
    // error is an errno value to fail with (0 for none). shortBytes caps a write when shortWrite
    // is set. powerCut means the power goes once this operation is done.
    int error = 0;
    bool shortWrite = false;
    uint64_t shortBytes = 0;
    bool powerCut = false;
};

}  // namespace

// All emulator state, shared by the test thread and the FUSE loop thread; every handler and public
// method takes mutex before touching it.
struct FlashEmulator::State {
    FlashLayout layout;
    // The whole flash array, indexed by offset from layout.origin; 0xFF is the erased value.
    UnforkedBytes flash;
    std::vector<bool> locked;                   // one bit per erase block
    // Per device, the array offset and size of the part of the flash that the device file shows.
    // Windows start from the layout and are moved by Place, by the directory (RebuildWindows) or
    // by the eight-partition requests.
    std::vector<std::pair<uint32_t, uint32_t>> windows;   // array offset, size per device
    std::vector<uint32_t> dataLengths;          // eight-partition driver: per device
    bool formatted = false;                     // eight-partition driver: formatted, not yet partitioned
    // The units given to the last format; a partition request may divide no more than these.
    uint32_t formattedUnits = 0;
    // Bits forced in given bytes and applied again by Settle after every change: mask selects the
    // bits and the level byte holds their values.
    std::map<uint32_t, std::pair<uint8_t, uint8_t>> stuck; // offset -> {mask, level bits}
    // Every operation on the device files, in order, failed ones included.
    std::vector<FlashEvent> journal;
    std::vector<Fault> faults;
    // Set by a power-cut fault once its operation is done. From then on every judged operation
    // fails with EIO, until Restore or Reboot.
    bool poweredOff = false;
    mutable std::mutex mutex;
    // The snapshot last saved or restored, and the pages changed since: a restore of the same
    // snapshot copies only those (a sweep restores a flash of megabytes at every point).
    static constexpr uint64_t kPage = 4096;
    // Held weakly: once every copy of that snapshot is gone, lock() gives null, and the next
    // Restore copies the flash in full.
    mutable std::weak_ptr<const Snapshot::Data> baseline;
    // One flag per kPage bytes of flash, set by Settle.
    mutable std::vector<bool> changed;

    std::filesystem::path mountDir;
    std::vector<std::pair<std::string, bool>> binds;     // target, created by us
    fuse_session *session = nullptr;
    std::thread loop;

    // With six partitions the devices are inodes 2 to 7 (mtd0 to mtd5) and the image is inode 8.
    fuse_ino_t ImageIno() const { return kFirstDeviceIno + windows.size(); }
    bool IsDevice(fuse_ino_t ino) const { return ino >= kFirstDeviceIno && ino < ImageIno(); }
    int DeviceIndex(fuse_ino_t ino) const { return static_cast<int>(ino - kFirstDeviceIno); }

    // Every change to the bytes ends here: the pages it touched are marked as no longer those of
    // the baseline snapshot.
    void Settle(uint64_t begin, uint64_t end)
    {
        // Pages are rounded outward: begin 4096 and end 8193 mark pages 1 and 2. The stuck bits in
        // the range are then forced again, so no write or erase can change them.
        if (begin < end)
            std::fill(changed.begin() + static_cast<ptrdiff_t>(begin / kPage),
                      changed.begin() + static_cast<ptrdiff_t>((end + kPage - 1) / kPage), true);
        for (auto it = stuck.lower_bound(static_cast<uint32_t>(begin)); it != stuck.end() && it->first < end; ++it)
            flash[it->first] = static_cast<uint8_t>((flash[it->first] & ~it->second.first) | it->second.second);
    }

    bool AnyLocked(uint64_t begin, uint64_t end) const
    {
        // Checks each erase block that overlaps [begin, end): with an erase size of 0x10000, begin
        // 0x8000 and end 0x18000 check blocks 0 and 1.
        for (uint64_t b = begin / layout.eraseSize; b * layout.eraseSize < end; ++b)
            if (locked[b])
                return true;
        return false;
    }

    // Counts the operation against the fault plan; a power cut already taken fails everything.
    Verdict Judge(FlashOp op, int device)
    {
        Verdict v;
        if (poweredOff) {
            v.error = EIO;
            return v;
        }
        // Each fault counts the operations it matches, fires on its nth and is then removed.
        // Several faults can fire on one operation, and a later Fail replaces an earlier error. A
        // short-write fault matches only writes.
        for (auto it = faults.begin(); it != faults.end();) {
            const FlashFault &f = it->plan;
            bool matches = (f.op == FlashOp::Any || f.op == op) && (f.device < 0 || f.device == device) &&
                           (f.kind != FlashFault::Kind::ShortWrite || op == FlashOp::Write);
            if (matches && ++it->seen == f.nth) {
                switch (f.kind) {
                case FlashFault::Kind::Fail: v.error = f.error; break;
                case FlashFault::Kind::ShortWrite: v.shortWrite = true; v.shortBytes = f.bytes; break;
                case FlashFault::Kind::PowerCut: v.powerCut = true; break;
                }
                it = faults.erase(it);
                continue;
            }
            ++it;
        }
        return v;
    }

    // name is given only for FIS-entry events.
    void Record(FlashOp op, int device, uint64_t offset, uint64_t length, int error, std::string name = {})
    {
        journal.push_back(FlashEvent{op, device, offset, length, error, std::move(name)});
    }

    // Called only after an operation has succeeded, so the power goes once it is done; a failed
    // operation never cuts the power.
    void Finish(const Verdict &v)
    {
        if (v.powerCut)
            poweredOff = true;
    }

    // Scans the directory held at array offset base (window of size bytes).
    std::vector<std::pair<uint64_t, FlashDirEntry>> ScanDirectory(uint64_t base, uint64_t size) const
    {
        std::vector<std::pair<uint64_t, FlashDirEntry>> out;
        // Reads records from the window's start until one begins with 0xFF or the next would pass
        // the window's end. Bytes 0 to 15 hold the name, cut at its first NUL, and little-endian
        // fields follow at 16, 20, 24, 28 and 32.
        for (uint64_t at = base; at + kRecord <= base + size && flash[at] != 0xFF; at += kRecord) {
            FlashDirEntry e;
            std::copy_n(flash.begin() + static_cast<ptrdiff_t>(at), kRecord, e.raw.begin());
            e.name.assign(reinterpret_cast<const char *>(e.raw.data()), strnlen(reinterpret_cast<const char *>(e.raw.data()), 16));
            e.flashBase = GetLe32(&e.raw[16]);
            e.memBase = GetLe32(&e.raw[20]);
            e.size = GetLe32(&e.raw[24]);
            e.entryPoint = GetLe32(&e.raw[28]);
            e.dataLength = GetLe32(&e.raw[32]);
            out.emplace_back(at, e);
        }
        return out;
    }

    // The partition whose name equals the layout's directory name exactly, or -1 when there is
    // none, as with FlashLayout::MSys, whose directoryPartition is empty.
    int DirectoryDevice() const
    {
        for (size_t i = 0; i < layout.partitions.size(); ++i)
            if (layout.partitions[i].name == layout.directoryPartition)
                return static_cast<int>(i);
        return -1;
    }

    int Erase(int device, uint64_t start, uint64_t length)
    {
        auto [wOff, wSize] = windows[device];
        // start and length are relative to the device's window and must be whole erase blocks
        // inside it. With 0x10000 blocks and a 0x40000 window, start 0x10000 with length 0x20000
        // passes, while start 0x8000 fails with EINVAL.
        if (length == 0 || start % layout.eraseSize || length % layout.eraseSize || start + length > wSize)
            return EINVAL;
        uint64_t begin = wOff + start, end = begin + length;
        // A locked block anywhere in the range refuses the whole erase, leaving every byte as it
        // was.
        if (AnyLocked(begin, end))
            return EROFS;
        std::fill(flash.begin() + static_cast<ptrdiff_t>(begin), flash.begin() + static_cast<ptrdiff_t>(end), 0xFF);
        Settle(begin, end);
        return 0;
    }

    int SetLock(int device, uint64_t start, uint64_t length, bool lock)
    {
        auto [wOff, wSize] = windows[device];
        if (length == 0 || start % layout.eraseSize || length % layout.eraseSize || start + length > wSize)
            return EINVAL;
        // Locking or unlocking sets each block in the range whatever state it was in; there is no
        // lock check here.
        for (uint64_t b = (wOff + start) / layout.eraseSize; b < (wOff + start + length) / layout.eraseSize; ++b)
            locked[b] = lock;
        return 0;
    }

    int Place(int device, const PlaceArg &arg)
    {
        // offset is an absolute address: in the appliance layout 0xF8040000 becomes array offset
        // 0x40000. The new window must be whole erase blocks inside the flash, and nothing
        // compares it with the other windows.
        if (arg.offset < layout.origin)
            return EINVAL;
        uint64_t pos = arg.offset - layout.origin;
        if (arg.size == 0 || pos % layout.eraseSize || arg.size % layout.eraseSize || pos + arg.size > flash.size())
            return EINVAL;
        windows[device] = {static_cast<uint32_t>(pos), arg.size};
        return 0;
    }

    // The directory as it will be after rewriting the named record in the receiving device's
    // window (its other bytes kept), and the blocks that hold it. An error when the request
    // cannot be carried out; nothing is changed here.
    struct EntryRewrite {
        uint64_t begin = 0, end = 0;    // array offsets of the directory's blocks
        std::vector<uint8_t> bytes;     // their new content
    };
    int PrepareEntry(int device, const FisEntryArg &arg, EntryRewrite &out) const
    {
        // Byte 15 must be NUL so that the name ends within its 16 bytes; an empty name is refused.
        if (arg.name[15] != '\0' || arg.name[0] == '\0')
            return EINVAL;
        auto [wOff, wSize] = windows[device];
        auto records = ScanDirectory(wOff, wSize);
        auto it = std::find_if(records.begin(), records.end(), [&](const auto &r) {
            // Names are compared without regard to case.
            return strncasecmp(r.second.name.c_str(), arg.name, 16) == 0;
        });
        if (it == records.end())
            return ENOENT;
        // The rewritten area covers the records plus one more slot, where the 0xFF end mark lies,
        // rounded up to whole erase blocks and kept inside the window. Six records at 0x3F0000
        // with 0x10000 blocks give dirEnd 0x3F0700 and blocksEnd 0x400000.
        uint64_t dirEnd = std::min<uint64_t>(wOff + wSize, wOff + (records.size() + 1) * kRecord);
        uint64_t blocksEnd = std::min<uint64_t>(wOff + wSize, (dirEnd + layout.eraseSize - 1) / layout.eraseSize * layout.eraseSize);
        // Locks are checked over the same blocks that the erase step would touch, from the
        // window's start.
        if (AnyLocked(wOff, blocksEnd))
            return EROFS;
        out.begin = wOff;
        out.end = blocksEnd;
        out.bytes.assign(flash.begin() + wOff, flash.begin() + static_cast<ptrdiff_t>(blocksEnd));
        // Only flashBase, size and data length are replaced; the name, memory base, entry point
        // and all other bytes stay as they were.
        uint8_t *rec = out.bytes.data() + (it->first - wOff);
        PutLe32(rec + 16, arg.flashBase);
        PutLe32(rec + 24, arg.size);
        PutLe32(rec + 32, arg.dataLength);
        // With entryChecksum set, a 32-bit hash of the record's first 252 bytes is stored
        // little-endian in its last four bytes.
        if (layout.entryChecksum) {
            uint32_t sum = 2166136261u;
            for (size_t i = 0; i < kRecord - 4; ++i)
                sum = (sum ^ rec[i]) * 16777619u;
            PutLe32(rec + kRecord - 4, sum);
        }
        return 0;
    }

    // The driver's two steps of the FIS-entry request: the directory's blocks are erased, then
    // programmed with the new directory.
    void EraseEntryBlocks(const EntryRewrite &r)
    {
        std::fill(flash.begin() + static_cast<ptrdiff_t>(r.begin), flash.begin() + static_cast<ptrdiff_t>(r.end), 0xFF);
        Settle(r.begin, r.end);
    }
    // Defined after ClearBits, which it uses.
    void ProgramEntryBlocks(const EntryRewrite &r);

    void RebuildWindows()
    {
        // Windows start from the layout each time, so any Place made since is dropped.
        windows.clear();
        for (const auto &p : layout.partitions)
            windows.emplace_back(p.offset, p.size);
        // The eight-partition driver keeps no directory here, so its windows stay the layout's.
        if (layout.msysRequests)
            return;
        int dir = DirectoryDevice();
        if (dir < 0)
            return;
        const auto &d = layout.partitions[dir];
        // A record moves the window of each partition whose name matches it without regard to
        // case. It does so only if its base is at or above origin, its size is not 0 and it ends
        // inside the flash; otherwise the layout's window stays. A record that matches no
        // partition is ignored.
        for (const auto &[at, e] : ScanDirectory(d.offset, d.size)) {
            (void)at;
            for (size_t i = 0; i < layout.partitions.size(); ++i) {
                if (strcasecmp(layout.partitions[i].name.c_str(), e.name.c_str()) != 0)
                    continue;
                if (e.flashBase < layout.origin)
                    continue;
                uint64_t pos = e.flashBase - layout.origin;
                if (e.size != 0 && pos + e.size <= flash.size())
                    windows[i] = {static_cast<uint32_t>(pos), e.size};
            }
        }
    }

    struct stat Attr(fuse_ino_t ino) const
    {
        struct stat st {};
        st.st_ino = ino;
        // Every file is reported as owned by the user running the emulator.
        st.st_uid = getuid();
        st.st_gid = getgid();
        if (ino == kRootIno) {
            st.st_mode = S_IFDIR | 0755;
            st.st_nlink = 2;
        } else if (ino == ImageIno()) {
            st.st_mode = S_IFREG | 0444;
            st.st_nlink = 1;
            st.st_size = static_cast<off_t>(flash.size());
        } else {
            st.st_mode = S_IFREG | 0644;
            st.st_nlink = 1;
            st.st_size = windows[DeviceIndex(ino)].second;
        }
        return st;
    }

    // Devices are named by index, from mtd0 upward; the image is named flash.
    std::string NameOf(fuse_ino_t ino) const
    {
        if (ino == ImageIno())
            return "flash";
        return "mtd" + std::to_string(DeviceIndex(ino));
    }
};

namespace {

using State = FlashEmulator::State;

// The State pointer that the constructor gave the session as user data.
State &Of(fuse_req_t req)
{
    return *static_cast<State *>(fuse_req_userdata(req));
}

void OnLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    State &s = Of(req);
    std::lock_guard lock(s.mutex);
    std::optional<struct stat> found;
    // found stays empty when the parent is not the root or no device or image name matches.
    for (fuse_ino_t ino = kFirstDeviceIno; parent == kRootIno && !found && ino <= s.ImageIno(); ++ino) {
        if (s.NameOf(ino) == name)
            found = s.Attr(ino);
    }
    detail::ReplyEntry(req, found);
}

void OnGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    State &s = Of(req);
    std::lock_guard lock(s.mutex);
    // Any other inode, including one beyond the current device count, is passed on as an empty
    // optional.
    const bool known = ino == kRootIno || s.IsDevice(ino) || ino == s.ImageIno();
    detail::ReplyAttr(req, known ? std::optional(s.Attr(ino)) : std::nullopt);
}

// dd opens its output with O_TRUNC and may truncate it: a device has a fixed size.
void OnSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int, fuse_file_info *fi)
{
    // The requested change is ignored and the unchanged attributes are returned, so a truncation
    // leaves both size and bytes as they were.
    OnGetattr(req, ino, fi);
}

void OnReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *)
{
    State &s = Of(req);
    std::lock_guard lock(s.mutex);
    if (ino != kRootIno)
        return (void)fuse_reply_err(req, ENOTDIR);
    std::vector<std::pair<std::string, fuse_ino_t>> names{{".", kRootIno}, {"..", kRootIno}};
    for (fuse_ino_t i = kFirstDeviceIno; i <= s.ImageIno(); ++i)
        names.emplace_back(s.NameOf(i), i);
    std::vector<char> buf(size);
    size_t used = 0;
    // off is an index into names, and each entry's next offset is its index plus one, so a listing
    // resumes where the last reply ended.
    for (size_t i = static_cast<size_t>(off); i < names.size(); ++i) {
        struct stat st = s.Attr(names[i].second);
        size_t n = fuse_add_direntry(req, buf.data() + used, size - used, names[i].first.c_str(), &st,
                                     static_cast<off_t>(i + 1));
        // fuse_add_direntry returns the size an entry needs even when it does not fit. An entry
        // that does not fit ends this reply and goes out in the next one.
        if (n > size - used)
            break;
        used += n;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    State &s = Of(req);
    std::lock_guard lock(s.mutex);
    if (ino == s.ImageIno()) {
        // The image can only be opened read-only; changes go through the devices.
        if ((fi->flags & O_ACCMODE) != O_RDONLY)
            return (void)fuse_reply_err(req, EACCES);
        fi->direct_io = 1;
        return (void)fuse_reply_open(req, fi);
    }
    if (!s.IsDevice(ino))
        return (void)fuse_reply_err(req, EISDIR);
    int device = s.DeviceIndex(ino);
    // The open itself is judged and journaled, with the open flags in the offset field, so a fault
    // can fail it.
    Verdict v = s.Judge(FlashOp::Open, device);
    s.Record(FlashOp::Open, device, static_cast<uint64_t>(fi->flags), 0, v.error);
    if (v.error)
        return (void)fuse_reply_err(req, v.error);
    s.Finish(v);
    // No page cache: every read and write reaches the flash.
    fi->direct_io = 1;
    // The open flags are kept in the file handle; OnIoctl reads the access mode from it to decide
    // whether a request that changes the flash is allowed.
    fi->fh = static_cast<uint64_t>(fi->flags);
    fuse_reply_open(req, fi);
}

void OnRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *)
{
    State &s = Of(req);
    std::lock_guard lock(s.mutex);
    if (ino == s.ImageIno()) {
        uint64_t begin = std::min<uint64_t>(static_cast<uint64_t>(off), s.flash.size());
        // Reads are clamped to the flash's end; a read starting at or past it returns 0 bytes.
        uint64_t n = std::min<uint64_t>(size, s.flash.size() - begin);
        return (void)fuse_reply_buf(req, reinterpret_cast<const char *>(s.flash.data() + begin), n);
    }
    int device = s.DeviceIndex(ino);
    auto [wOff, wSize] = s.windows[device];
    uint64_t begin = std::min<uint64_t>(static_cast<uint64_t>(off), wSize);
    // Clamped to the window: with a 0x10000 window, a 0x1000 read at 0xFF00 returns 0x100 bytes,
    // and one at 0x10000 returns none. The journal records the clamped length, or 0 on failure.
    uint64_t n = std::min<uint64_t>(size, wSize - begin);
    Verdict v = s.Judge(FlashOp::Read, device);
    s.Record(FlashOp::Read, device, static_cast<uint64_t>(off), v.error ? 0 : n, v.error);
    if (v.error)
        return (void)fuse_reply_err(req, v.error);
    s.Finish(v);
    fuse_reply_buf(req, reinterpret_cast<const char *>(s.flash.data() + wOff + begin), n);
}

// NOR programming: a written byte can only clear bits (new = old AND data). Eight bytes at a
// time: a write of a megabyte makes a million passes otherwise, even in an unoptimised build.
// Whether any bit changed.
bool ClearBits(uint8_t *flash, const uint8_t *data, uint64_t n)
{
    // cleared gathers every bit that was 1 and becomes 0: old 0xFF with data 0x0F gives 0x0F and
    // cleared 0xF0, while data 0xFF clears nothing. memcpy keeps the unaligned eight-byte loads
    // and stores well defined.
    uint64_t i = 0, cleared = 0;
    for (; i + sizeof(uint64_t) <= n; i += sizeof(uint64_t)) {
        uint64_t old, add;
        std::memcpy(&old, flash + i, sizeof old);
        std::memcpy(&add, data + i, sizeof add);
        cleared |= old & ~add;
        old &= add;
        std::memcpy(flash + i, &old, sizeof old);
    }
    for (; i < n; ++i) {
        cleared |= flash[i] & static_cast<uint8_t>(~data[i]);
        flash[i] &= data[i];
    }
    return cleared != 0;
}

}  // namespace

void FlashEmulator::State::ProgramEntryBlocks(const EntryRewrite &r)
{
    // The new directory is ANDed into blocks that are already erased, which gives exactly its
    // bytes since every bit starts at 1; Settle then forces the stuck bits again.
    ClearBits(flash.data() + r.begin, r.bytes.data(), r.bytes.size());
    Settle(r.begin, r.end);
}

namespace {

void OnWrite(fuse_req_t req, fuse_ino_t ino, const char *buf, size_t size, off_t off, fuse_file_info *)
{
    State &s = Of(req);
    std::lock_guard lock(s.mutex);
    if (!s.IsDevice(ino))
        return (void)fuse_reply_err(req, EBADF);
    int device = s.DeviceIndex(ino);
    auto [wOff, wSize] = s.windows[device];
    Verdict v = s.Judge(FlashOp::Write, device);
    uint64_t pos = static_cast<uint64_t>(off);
    int error = v.error;
    uint64_t n = 0;
    // A non-empty write starting at or past the window's end fails with ENOSPC; an empty write
    // there succeeds with 0 bytes.
    if (!error && size > 0 && pos >= wSize)
        error = ENOSPC;
    if (!error) {
        // The length is cut to the window and then to a short-write fault's bytes. A 0x1000 write
        // at 0xF800 of a 0x10000 window writes 0x800 bytes, or 16 if the fault allows 16.
        n = std::min<uint64_t>(size, wSize - pos);
        if (v.shortWrite)
            n = std::min(n, v.shortBytes);
        // Only the bytes that would be written are checked, and a locked block among them refuses
        // the whole write.
        if (n > 0 && s.AnyLocked(wOff + pos, wOff + pos + n))
            error = EROFS;
    }
    // The event is journaled before the bytes change, with the length actually written, or 0 on
    // failure.
    s.Record(FlashOp::Write, device, pos, error ? 0 : n, error);
    if (error)
        return (void)fuse_reply_err(req, error);
    uint8_t *const at = s.flash.data() + wOff + pos;
    // A write that leaves every byte as it stands (a rollback writing back what is there) has
    // nothing to settle and changes no page.
    bool changes = false;
    // On the eight-partition driver's devices bytes are overwritten as given, so bits can go from
    // 0 to 1. Other layouts follow NOR rules, where a write can only clear bits.
    if (s.layout.msysRequests) {
        changes = std::memcmp(at, buf, n) != 0;
        if (changes)
            std::memcpy(at, buf, n);
    } else {
        changes = ClearBits(at, reinterpret_cast<const uint8_t *>(buf), n);
    }
    if (s.layout.msysRequests && n > 0)
        s.dataLengths[device] = std::max<uint32_t>(s.dataLengths[device], static_cast<uint32_t>(pos + n));
    if (changes)
        s.Settle(wOff + pos, wOff + pos + n);
    // Finish runs after the bytes land, so a power cut on this write still lets this write through
    // and fails only what comes after.
    s.Finish(v);
    // A short-write fault makes the reply smaller than the request, and the caller sees a short
    // write count.
    fuse_reply_write(req, n);
}

// Writes reach the flash array at once, so fsync has nothing left to do and succeeds.
void OnFsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info *)
{
    fuse_reply_err(req, 0);
}

// The eight-partition driver's requests, on device 0 only. A format erases the whole flash and
// leaves no partition until the partition request divides the formatted units.
void OnMSysRequest(fuse_req_t req, State &s, int device, bool writable, unsigned cmd, const void *inBuf,
                   size_t inSize, size_t outSize)
{
    if (!s.layout.msysRequests || device != 0)
        return (void)fuse_reply_err(req, ENOTTY);
    const FlashOp op = cmd == kMSysFormat ? FlashOp::Format : cmd == kMSysPartition ? FlashOp::Partition : FlashOp::GetTable;
    // Format takes one unit count (4 bytes) and partition takes eight (32 bytes); the table reply
    // needs twice that, 64 bytes.
    const size_t need = cmd == kMSysFormat ? sizeof(uint32_t) : kMSysPartitions * sizeof(uint32_t);
    if ((op == FlashOp::GetTable ? outSize < 2 * need : inSize < need))
        return (void)fuse_reply_err(req, EINVAL);

    Verdict v = s.Judge(op, device);
    int error = v.error;
    // Format and partition need the device opened for writing; reading the table does not.
    if (!error && op != FlashOp::GetTable && !writable)
        error = EPERM;
    const uint32_t unit = s.layout.eraseSize;
    uint64_t a = 0, b = 0;
    uint32_t table[2 * kMSysPartitions] = {};
    if (op == FlashOp::Format) {
        uint32_t units;
        std::memcpy(&units, inBuf, sizeof units);
        a = units;
        // The units must fit the flash: in FlashLayout::MSys the flash is 967 units of 16384
        // bytes, so 967 passes and 968 fails with EINVAL.
        if (!error && (units == 0 || uint64_t(units) * unit > s.flash.size()))
            error = EINVAL;
        if (!error) {
            // A format erases the whole flash and leaves every window empty and every data length
            // at 0 until a partition request follows.
            std::fill(s.flash.begin(), s.flash.end(), 0xFF);
            s.Settle(0, s.flash.size());
            for (auto &w : s.windows)
                w = {0, 0};
            std::fill(s.dataLengths.begin(), s.dataLengths.end(), 0);
            s.formatted = true;
            s.formattedUnits = units;
        }
    } else if (op == FlashOp::Partition) {
        uint32_t units[kMSysPartitions];
        std::memcpy(units, inBuf, sizeof units);
        uint64_t total = 0;
        for (uint32_t u : units)
            total += u;
        a = total;
        b = kMSysPartitions;
        // Only a freshly formatted device is divided, and only within its formatted units.
        if (!error && (!s.formatted || total > s.formattedUnits))
            error = EINVAL;
        if (!error) {
            uint64_t at = 0;
            for (int i = 0; i < kMSysPartitions; ++i) {
                // Windows are laid out back to back from offset 0 in the order given: units 8,
                // 160, … put device 0 at unit 0 for 8 units and device 1 at unit 8. Data lengths
                // stay 0 from the format.
                s.windows[i] = {static_cast<uint32_t>(at * unit), static_cast<uint32_t>(uint64_t(units[i]) * unit)};
                at += units[i];
            }
            // A device is divided only once per format; a second partition request fails with
            // EINVAL.
            s.formatted = false;
        }
    } else if (!error) {
        for (int i = 0; i < kMSysPartitions; ++i) {
            // The table is eight {window size, data length} pairs in device order.
            table[2 * i] = s.windows[i].second;
            table[2 * i + 1] = s.dataLengths[i];
        }
    }
    // Format journals its unit count, partition journals the total units and 8, and the table read
    // journals 0 and 0.
    s.Record(op, device, a, b, error);
    if (error)
        return (void)fuse_reply_err(req, error);
    s.Finish(v);
    if (op == FlashOp::GetTable)
        return (void)fuse_reply_ioctl(req, 0, table, sizeof table);
    fuse_reply_ioctl(req, 0, nullptr, 0);
}

// The FIS-entry request, journaled as its two steps: FisErase (the directory's blocks erased)
// and then FisEntry (the new directory programmed). A power cut after the first, or a failed
// program step, leaves the directory erased; a failed erase step refuses the request unchanged.
void OnFisEntryRequest(fuse_req_t req, State &s, int device, bool writable, const void *inBuf)
{
    FisEntryArg f;
    // The name is taken up to its first NUL, at most 16 bytes, for the journal; PrepareEntry is
    // what checks it.
    std::memcpy(&f, inBuf, sizeof f);
    const std::string name(f.name, strnlen(f.name, sizeof f.name));
    State::EntryRewrite rewrite;

    // The erase step is judged first. Nothing changes if it fails, if the device was opened
    // read-only, or if PrepareEntry refuses the request.
    Verdict erase = s.Judge(FlashOp::FisErase, device);
    int error = erase.error;
    if (!error && !writable)
        error = EPERM;
    if (!error)
        error = s.PrepareEntry(device, f, rewrite);
    s.Record(FlashOp::FisErase, device, f.flashBase, f.size, error, name);
    if (error)
        return (void)fuse_reply_err(req, error);
    if (erase.powerCut) {
        // The power goes between the two steps: the erase is done, the program never comes.
        s.EraseEntryBlocks(rewrite);
        // Finish sets poweredOff, so the program step judged next fails with EIO and the directory
        // is left erased.
        s.Finish(erase);
    }

    // The program step is judged on its own, so a FisEntry fault hits it alone; the journal gets
    // both events whatever the outcome.
    Verdict program = s.Judge(FlashOp::FisEntry, device);
    s.Record(FlashOp::FisEntry, device, f.flashBase, f.size, program.error, name);
    // The erase is done before the program starts: a program that fails leaves the blocks erased.
    s.EraseEntryBlocks(rewrite);
    if (program.error)
        return (void)fuse_reply_err(req, program.error);
    s.ProgramEntryBlocks(rewrite);
    s.Finish(program);
    fuse_reply_ioctl(req, 0, nullptr, 0);
}

void OnIoctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *, fuse_file_info *fi, unsigned flags,
             const void *inBuf, size_t inSize, size_t outSize)
{
    State &s = Of(req);
    std::lock_guard lock(s.mutex);
    // Requests made on the mount's directory are refused.
    if (flags & FUSE_IOCTL_DIR)
        return (void)fuse_reply_err(req, ENOTTY);
    if (!s.IsDevice(ino))
        return (void)fuse_reply_err(req, ENOTTY);
    int device = s.DeviceIndex(ino);
    // Write access comes from the open flags that OnOpen kept in fh.
    bool writable = (fi->fh & O_ACCMODE) != O_RDONLY;

    // Device info needs no write access. Its size is the current window's size, so it follows
    // Place and partition requests.
    if (cmd == kGetInfo) {
        if (outSize < sizeof(InfoArg))
            return (void)fuse_reply_err(req, EINVAL);
        Verdict v = s.Judge(FlashOp::GetInfo, device);
        s.Record(FlashOp::GetInfo, device, 0, 0, v.error);
        if (v.error)
            return (void)fuse_reply_err(req, v.error);
        s.Finish(v);
        InfoArg info{};
        info.type = kTypeNor;
        info.flags = kFlagsNor;
        info.size = s.windows[device].second;
        info.erasesize = s.layout.eraseSize;
        info.writesize = 1;
        return (void)fuse_reply_ioctl(req, 0, &info, sizeof info);
    }

    // The eight-partition requests are handled apart: they carry their own argument sizes and are
    // valid only on device 0 of that layout.
    if (cmd == kMSysFormat || cmd == kMSysPartition || cmd == kMSysGetTable)
        return OnMSysRequest(req, s, device, writable, cmd, inBuf, inSize, outSize);

    struct Request { unsigned cmd; FlashOp op; size_t size; };
    // The remaining requests, each with the argument size it needs; a smaller input is refused
    // with EINVAL before anything is judged or journaled.
    static constexpr Request kRequests[] = {
        {kErase, FlashOp::Erase, sizeof(EraseArg)},       {kLock, FlashOp::Lock, sizeof(EraseArg)},
        {kUnlock, FlashOp::Unlock, sizeof(EraseArg)},     {kPlace, FlashOp::Place, sizeof(PlaceArg)},
        {kFisEntry, FlashOp::FisEntry, sizeof(FisEntryArg)},
    };
    const Request *r = std::find_if(std::begin(kRequests), std::end(kRequests), [&](const Request &x) { return x.cmd == cmd; });
    if (r == std::end(kRequests))
        return (void)fuse_reply_err(req, ENOTTY);
    if (inSize < r->size)
        return (void)fuse_reply_err(req, EINVAL);
    // The FIS-entry request is judged in its own two steps, so it leaves before the single Judge
    // below.
    if (r->op == FlashOp::FisEntry)
        return OnFisEntryRequest(req, s, device, writable, inBuf);

    Verdict v = s.Judge(r->op, device);
    int error = v.error;
    // Requests that change the flash need a device opened for writing.
    if (!error && !writable)
        error = EPERM;
    uint64_t a = 0, b = 0;
    // name stays empty, since only the FIS-entry request journals a name.
    std::string name;
    switch (r->op) {
    case FlashOp::Erase:
    case FlashOp::Lock:
    case FlashOp::Unlock: {
        EraseArg e;
        std::memcpy(&e, inBuf, sizeof e);
        a = e.start;
        b = e.length;
        if (!error)
            error = r->op == FlashOp::Erase ? s.Erase(device, e.start, e.length)
                                            : s.SetLock(device, e.start, e.length, r->op == FlashOp::Lock);
        break;
    }
    case FlashOp::Place: {
        PlaceArg p;
        std::memcpy(&p, inBuf, sizeof p);
        a = p.offset;
        b = p.size;
        if (!error)
            error = s.Place(device, p);
        break;
    }
    default:
        break;
    }
    // Every request is journaled, failed ones included, with its start and length, or its place
    // offset and size.
    s.Record(r->op, device, a, b, error, name);
    if (error)
        return (void)fuse_reply_err(req, error);
    s.Finish(v);
    fuse_reply_ioctl(req, 0, nullptr, 0);
}

// Handlers not set here stay null; every handler that is set reads the State pointer from its
// request.
const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops ops{};
    ops.lookup = OnLookup;
    ops.getattr = OnGetattr;
    ops.setattr = OnSetattr;
    ops.readdir = OnReaddir;
    ops.open = OnOpen;
    ops.read = OnRead;
    ops.write = OnWrite;
    ops.fsync = OnFsync;
    ops.ioctl = OnIoctl;
    return ops;
}();

}  // namespace

const char *FlashOpName(FlashOp op)
{
    // Indexed by the enumerator's integer value, so this order has to follow FlashOp's
    // declaration.
    static constexpr const char *kNames[] = {"Any",    "Open",   "Read",     "Write",  "GetInfo",   "Erase",   "Lock",
                                             "Unlock", "Place",  "FisEntry", "Format", "Partition", "GetTable",
                                             "FisErase"};
    return kNames[static_cast<int>(op)];
}

FlashLayout FlashLayout::Appliance()
{
    FlashLayout l;
    // Partitions are {name, array offset, size, data length}, contiguous from 0. flashSize keeps
    // the layout's default; when that is 0 the constructor takes the furthest end, 0x3F0000 +
    // 0x10000 = 0x400000.
    l.origin = 0xF8000000u;
    l.eraseSize = 0x10000;
    l.partitions = {
        {"RedBoot", 0x000000, 0x040000, 0x02F000},
        {"zImage", 0x040000, 0x200000, 0x1A0000},
        {"rd.gz", 0x240000, 0x190000, 0x140000},
        {"vendor", 0x3D0000, 0x010000, 0x010000},
        {"RedBoot Config", 0x3E0000, 0x010000, 0x001000},
        {"FIS Directory", 0x3F0000, 0x010000, 0x010000},
    };
    return l;
}

FlashLayout FlashLayout::MSys()
{
    constexpr uint32_t kUnit = 16384;
    FlashLayout l;
    l.origin = 0;
    l.eraseSize = kUnit;
    // The rows below cover the flash exactly: the last starts at unit 903 and spans 64 units,
    // ending at 967.
    l.flashSize = 967 * kUnit;
    // With no directory partition, DirectoryDevice finds none, so no records are written or
    // scanned.
    l.directoryPartition.clear();
    l.writeDirectory = false;
    l.msysRequests = true;
    // {name, first unit, units, data length}
    struct Row { const char *name; uint32_t first, units, dataLength; };
    static constexpr Row kRows[] = {
        {"RedBoot", 0, 8, 0x1F000},          {"zImage", 8, 160, 0x1A0000},
        {"rd.gz", 168, 640, 0x600000},       {"vendor", 808, 8, 0x8000},
        {"RedBoot Config", 816, 1, 0x1000},  {"FIS Directory", 817, 1, 0x4000},
        {"Reserved1", 818, 85, 0x10000},     {"Reserved2", 903, 64, 0},
    };
    for (const Row &r : kRows)
        l.partitions.push_back({r.name, r.first * kUnit, r.units * kUnit, r.dataLength});
    return l;
}

FlashFault FlashFault::Fail(FlashOp op, int nth, int error, int device)
{
    // The fields in order are operation, nth, device (negative for any), kind, error and
    // short-write bytes. nth 1 fires on the first matching operation; nth 0 or less never fires,
    // because seen is at least 1 when it is compared.
    return FlashFault{op, nth, device, Kind::Fail, error, 0};
}

FlashFault FlashFault::ShortWrite(int nth, uint64_t bytes, int device)
{
    // A short-write fault always targets writes.
    return FlashFault{FlashOp::Write, nth, device, Kind::ShortWrite, 0, bytes};
}

FlashFault FlashFault::PowerCutAfter(FlashOp op, int nth, int device)
{
    return FlashFault{op, nth, device, Kind::PowerCut, 0, 0};
}

std::array<uint8_t, 256> FlashEmulator::MakeDirRecord(std::string_view name, uint32_t flashBase, uint32_t size,
                                                      uint32_t dataLength)
{
    // At most 15 bytes, so byte 15 stays NUL, as PrepareEntry requires.
    if (name.size() > 15)
        throw std::invalid_argument("FIS record name longer than 15 characters");
    std::array<uint8_t, 256> r{};
    std::copy(name.begin(), name.end(), r.begin());
    PutLe32(&r[16], flashBase);
    PutLe32(&r[20], 0x00008000u + static_cast<uint32_t>(name.size()));   // mem_base
    PutLe32(&r[24], size);
    PutLe32(&r[28], 0x00008000u);                                       // entry_point
    PutLe32(&r[32], dataLength);
    // Bytes 36 to 255 are filled from a generator seeded by a hash of the name, so the filler
    // depends only on the name. Masked to 7 bits, no filler byte is 0xFF.
    uint32_t h = 2166136261u;
    for (char c : name)
        h = (h ^ static_cast<uint8_t>(c)) * 16777619u;
    for (size_t i = 36; i < r.size(); ++i) {
        h = h * 1103515245u + 12345u;
        r[i] = static_cast<uint8_t>((h >> 16) & 0x7F);   // never 0xFF
    }
    return r;
}

namespace {

// The low byte of each number std::mt19937 draws from seed, in order: the same bytes as a loop of
// static_cast<uint8_t>(gen()), made a whole state at a time, which the compiler can vectorise (a
// flash of sixteen megabytes is filled at the start of a test).
void LowBytesOfMt19937(uint32_t seed, std::span<uint8_t> out)
{
    // Seeds the 624-word state as std::mt19937 does. Each pass then regenerates the whole state
    // and tempers as many leading words as are still needed.
    constexpr size_t n = 624, m = 397;
    uint32_t mt[n];
    mt[0] = seed;
    for (uint32_t i = 1; i < n; ++i)
        mt[i] = 1812433253u * (mt[i - 1] ^ (mt[i - 1] >> 30)) + i;
    auto mix = [&](size_t i, size_t next, size_t far) {
        const uint32_t y = (mt[i] & 0x80000000u) | (mt[next] & 0x7fffffffu);
        mt[i] = mt[far] ^ (y >> 1) ^ ((y & 1u) ? 0x9908b0dfu : 0u);
    };
    for (size_t done = 0; done < out.size();) {
        size_t i = 0;
        for (; i < n - m; ++i)
            mix(i, i + 1, i + m);
        for (; i < n - 1; ++i)
            mix(i, i + 1, i + m - n);
        mix(n - 1, 0, m - 1);
        // 1000 bytes, for example, take 624 from the first pass and 376 from the second.
        const size_t take = std::min(n, out.size() - done);
        for (size_t k = 0; k < take; ++k) {
            uint32_t z = mt[k];
            z ^= z >> 11;
            z ^= (z << 7) & 0x9d2c5680u;
            z ^= (z << 15) & 0xefc60000u;
            z ^= z >> 18;
            out[done + k] = static_cast<uint8_t>(z);
        }
        done += take;
    }
}

}  // namespace

// Sweeps ask for the same partition contents at every fault point, megabytes each: the last few
// large results are kept (most recent first, a bounded total), since the generator takes far
// longer than a copy.
std::vector<uint8_t> FlashEmulator::RandomBytes(size_t count, uint32_t seed)
{
    // Results from 64 KiB up are looked up. Those up to 48 MiB are also kept, and the kept total
    // never passes 48 MiB.
    constexpr size_t kKeptFrom = 64 * 1024;
    constexpr size_t kKeptBytes = 48 * 1024 * 1024;
    struct Kept {
        size_t count;
        uint32_t seed;
        UnforkedBytes bytes;
    };
    static std::mutex mutex;
    static std::list<Kept> kept;

    if (count >= kKeptFrom) {
        std::lock_guard lock(mutex);
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (it->count == count && it->seed == seed) {
                // A hit moves to the front, so eviction takes the least recently used result from
                // the back; the caller always gets its own copy.
                kept.splice(kept.begin(), kept, it);
                return {it->bytes.begin(), it->bytes.end()};
            }
        }
    }
    std::vector<uint8_t> out(count);
    LowBytesOfMt19937(seed, out);
    if (count >= kKeptFrom && count <= kKeptBytes) {
        std::lock_guard lock(mutex);
        size_t total = count;
        for (const Kept &k : kept)
            total += k.count;
        // Room is made before the new result goes in. With 40 MiB kept and a 16 MiB result, older
        // results are dropped from the back until the total is 48 MiB or less.
        while (total > kKeptBytes && !kept.empty()) {
            total -= kept.back().count;
            kept.pop_back();
        }
        kept.push_front(Kept{count, seed, UnforkedBytes(out.begin(), out.end())});
    }
    return out;
}

FlashEmulator::FlashEmulator(FlashLayout layout) : m_state(std::make_unique<State>())
{
    State &s = *m_state;
    // A zero erase size is refused first, since every check below divides by it or takes a
    // remainder by it.
    if (layout.eraseSize == 0)
        throw std::invalid_argument("erase size 0");
    uint64_t end = 0;
    for (const auto &p : layout.partitions) {
        // Each partition must be whole erase blocks; overlap between partitions is not checked.
        if (p.offset % layout.eraseSize || p.size % layout.eraseSize || p.size == 0)
            throw std::invalid_argument("partition " + p.name + " not aligned to the erase size");
        end = std::max<uint64_t>(end, uint64_t(p.offset) + p.size);
    }
    // A flash size of 0 means up to the end of the furthest partition.
    if (layout.flashSize == 0)
        layout.flashSize = static_cast<uint32_t>(end);
    if (end > layout.flashSize || layout.flashSize % layout.eraseSize)
        throw std::invalid_argument("partitions outside the flash");
    s.layout = std::move(layout);
    // The flash starts erased, unlocked and with every page unchanged.
    s.flash.assign(s.layout.flashSize, 0xFF);
    s.locked.assign(s.layout.flashSize / s.layout.eraseSize, false);
    s.changed.assign((s.layout.flashSize + State::kPage - 1) / State::kPage, false);
    if (s.layout.msysRequests && s.layout.partitions.size() != kMSysPartitions)
        throw std::invalid_argument("the eight-partition driver needs eight partitions");
    for (const auto &p : s.layout.partitions)
        s.dataLengths.push_back(p.dataLength);
    // On the erased flash the directory scan stops at once, so the windows are the layout's until
    // the records below are written.
    s.RebuildWindows();

    int dir = s.DirectoryDevice();
    if (s.layout.writeDirectory && dir >= 0) {
        uint64_t at = s.layout.partitions[dir].offset;
        // The directory needs one record per partition plus a slot for the 0xFF end mark: six
        // partitions need 7 × 256 = 1792 bytes.
        if ((s.layout.partitions.size() + 1) * kRecord > s.layout.partitions[dir].size)
            throw std::invalid_argument("directory partition too small");
        for (const auto &p : s.layout.partitions) {
            // Records hold absolute addresses (origin plus offset), in the layout's partition
            // order.
            auto rec = MakeDirRecord(p.name, s.layout.origin + p.offset, p.size, p.dataLength);
            std::copy(rec.begin(), rec.end(), s.flash.begin() + static_cast<ptrdiff_t>(at));
            at += kRecord;
        }
    }

    std::string mountDir;
    // The State is the session's user data, so it must outlive the loop thread.
    s.session = detail::StartFuseMount("vxflash", kOps, &s, mountDir, "flash emulator");
    s.mountDir = mountDir;
    // The loop serves requests on its own thread until the session ends; handlers reach the State
    // through the session.
    s.loop = std::thread([session = s.session] { fuse_session_loop(session); });
}

FlashEmulator::~FlashEmulator()
{
    State &s = *m_state;
    // Binds are undone newest first, and a target file made by BindOverDevices is removed after
    // its unmount.
    for (auto it = s.binds.rbegin(); it != s.binds.rend(); ++it) {
        umount2(it->first.c_str(), MNT_DETACH);
        if (it->second)
            unlink(it->first.c_str());
    }
    if (!detail::EndFuseMount(s.session, s.mountDir)) {
        // Nothing can end the loop: leave it serving until the process ends.
        fprintf(stderr, "flash emulator on %s still in use; left serving\n", s.mountDir.c_str());
        s.loop.detach();
        (void)m_state.release();
        return;
    }
    detail::FinishFuseMount(s.session, s.loop, s.mountDir);
}

const FlashLayout &FlashEmulator::Layout() const { return m_state->layout; }
std::filesystem::path FlashEmulator::MountDir() const { return m_state->mountDir; }
int FlashEmulator::DeviceCount() const { return static_cast<int>(m_state->layout.partitions.size()); }

std::string FlashEmulator::Device(int index) const
{
    // The path is built from the index alone; an index past the device count names no file.
    return (m_state->mountDir / ("mtd" + std::to_string(index))).string();
}

int FlashEmulator::DeviceOf(std::string_view name) const
{
    const auto &parts = m_state->layout.partitions;
    for (size_t i = 0; i < parts.size(); ++i)
        if (parts[i].name == name)
            return static_cast<int>(i);
    return -1;
}

void FlashEmulator::BindOverDevices(const std::string &prefix)
{
    State &s = *m_state;
    for (int i = 0; i < DeviceCount(); ++i) {
        std::string target = prefix + std::to_string(i);
        bool created = false;
        // A bind mount needs an existing file at the target, so a missing one is created empty;
        // created records it for removal later.
        if (access(target.c_str(), F_OK) != 0) {
            int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0)
                throw std::runtime_error("cannot create " + target + ": " + strerror(errno));
            close(fd);
            created = true;
        }
        // If this bind fails, the file just made is removed. Binds made earlier in the same call
        // stay recorded for the destructor.
        if (mount(Device(i).c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            int error = errno;
            if (created)
                unlink(target.c_str());
            throw std::runtime_error("cannot bind " + Device(i) + " over " + target + ": " + strerror(error));
        }
        s.binds.emplace_back(target, created);
    }
}

std::string FlashEmulator::ImagePath() const { return (m_state->mountDir / "flash").string(); }

std::vector<uint8_t> FlashEmulator::Image() const
{
    std::lock_guard lock(m_state->mutex);
    // The copy is taken under the lock, so the FUSE thread cannot change it midway.
    return {m_state->flash.begin(), m_state->flash.end()};
}

std::vector<uint8_t> FlashEmulator::Read(uint32_t address, uint32_t length) const
{
    std::lock_guard lock(m_state->mutex);
    const State &s = *m_state;
    // address is absolute; an address below origin is refused, as is a range running past the
    // flash's end.
    uint64_t pos = uint64_t(address) - s.layout.origin;
    if (address < s.layout.origin || pos + length > s.flash.size())
        throw std::out_of_range("read outside the flash");
    return {s.flash.begin() + static_cast<ptrdiff_t>(pos), s.flash.begin() + static_cast<ptrdiff_t>(pos + length)};
}

void FlashEmulator::Program(uint32_t address, std::span<const uint8_t> data)
{
    std::lock_guard lock(m_state->mutex);
    State &s = *m_state;
    uint64_t pos = uint64_t(address) - s.layout.origin;
    if (address < s.layout.origin || pos + data.size() > s.flash.size())
        throw std::out_of_range("program outside the flash");
    // The bytes are copied as given, not by NOR rules, and no lock, journal or fault is involved;
    // stuck bits are then forced again.
    std::copy(data.begin(), data.end(), s.flash.begin() + static_cast<ptrdiff_t>(pos));
    s.Settle(pos, pos + data.size());
}

std::vector<uint8_t> FlashEmulator::PartitionBytes(int device) const
{
    std::lock_guard lock(m_state->mutex);
    const State &s = *m_state;
    // windows holds array offsets, so no origin is subtracted; at() throws for a device index out
    // of range.
    auto [off, size] = s.windows.at(static_cast<size_t>(device));
    return {s.flash.begin() + off, s.flash.begin() + off + size};
}

void FlashEmulator::SetPartitionContent(int device, std::span<const uint8_t> data)
{
    std::lock_guard lock(m_state->mutex);
    State &s = *m_state;
    auto [off, size] = s.windows.at(static_cast<size_t>(device));
    if (data.size() > size)
        throw std::out_of_range("content larger than the partition");
    // The whole window is erased first, so bytes past the data stay 0xFF.
    std::fill(s.flash.begin() + off, s.flash.begin() + off + size, 0xFF);
    std::copy(data.begin(), data.end(), s.flash.begin() + off);
    s.Settle(off, uint64_t(off) + size);
}

void FlashEmulator::View(const std::function<void(std::span<const uint8_t>)> &look) const
{
    std::lock_guard lock(m_state->mutex);
    // look runs with the mutex held, so it must not call back into this emulator, which would lock
    // the same non-recursive mutex again.
    look(std::span<const uint8_t>(m_state->flash.data(), m_state->flash.size()));
}

uint32_t FlashEmulator::DataLength(int device) const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->dataLengths.at(static_cast<size_t>(device));
}

FlashEmulator::Window FlashEmulator::WindowOf(int device) const
{
    std::lock_guard lock(m_state->mutex);
    auto [off, size] = m_state->windows.at(static_cast<size_t>(device));
    // The window is given as an absolute address: array offset plus origin.
    return {m_state->layout.origin + off, size};
}

std::vector<FlashDirEntry> FlashEmulator::Directory() const
{
    std::lock_guard lock(m_state->mutex);
    const State &s = *m_state;
    std::vector<FlashDirEntry> out;
    int dir = s.DirectoryDevice();
    if (dir < 0)
        return out;
    const auto &d = s.layout.partitions[dir];
    // Scans the directory partition given by the layout, not its current window.
    for (auto &[at, e] : s.ScanDirectory(d.offset, d.size)) {
        (void)at;
        out.push_back(e);
    }
    return out;
}

bool FlashEmulator::Locked(uint32_t address) const
{
    std::lock_guard lock(m_state->mutex);
    const State &s = *m_state;
    // An address outside the flash, one below origin included, gives an index past the end, and
    // at() throws std::out_of_range.
    return s.locked.at((uint64_t(address) - s.layout.origin) / s.layout.eraseSize);
}

std::vector<FlashEvent> FlashEmulator::Journal() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->journal;
}

std::vector<FlashEvent> FlashEmulator::Journal(FlashOp op) const
{
    std::lock_guard lock(m_state->mutex);
    std::vector<FlashEvent> out;
    std::copy_if(m_state->journal.begin(), m_state->journal.end(), std::back_inserter(out),
                 [op](const FlashEvent &e) { return e.op == op; });
    return out;
}

size_t FlashEmulator::JournalSize() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->journal.size();
}

void FlashEmulator::ClearJournal()
{
    std::lock_guard lock(m_state->mutex);
    m_state->journal.clear();
}

void FlashEmulator::AddFault(const FlashFault &fault)
{
    std::lock_guard lock(m_state->mutex);
    // seen starts at 0, so nth counts only the matches made from now on.
    m_state->faults.push_back(Fault{fault, 0});
}

void FlashEmulator::ClearFaults()
{
    std::lock_guard lock(m_state->mutex);
    m_state->faults.clear();
}

void FlashEmulator::StickBit(uint32_t address, int bit, bool level)
{
    std::lock_guard lock(m_state->mutex);
    State &s = *m_state;
    uint64_t pos = uint64_t(address) - s.layout.origin;
    if (address < s.layout.origin || pos >= s.flash.size() || bit < 0 || bit > 7)
        throw std::out_of_range("stuck bit outside the flash");
    // A second call on the same byte adds to its mask: sticking bit 3 low and then bit 0 high
    // gives mask 0x09 and level 0x01, so a byte of 0xFF then reads 0xF7.
    auto &[mask, bits] = s.stuck[static_cast<uint32_t>(pos)];
    uint8_t m = static_cast<uint8_t>(1u << bit);
    mask |= m;
    bits = static_cast<uint8_t>(level ? (bits | m) : (bits & ~m));
    // Applied at once, and again by every later Settle that covers the byte.
    s.Settle(pos, pos + 1);
}

bool FlashEmulator::PoweredOff() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->poweredOff;
}

struct FlashEmulator::Snapshot::Data {
    UnforkedBytes flash;
    std::vector<bool> locked;
    std::vector<std::pair<uint32_t, uint32_t>> windows;
    std::vector<uint32_t> dataLengths;
    bool formatted;
    uint32_t formattedUnits;
    std::map<uint32_t, std::pair<uint8_t, uint8_t>> stuck;
};

FlashEmulator::Snapshot FlashEmulator::Save() const
{
    std::lock_guard lock(m_state->mutex);
    const State &s = *m_state;
    Snapshot snapshot;
    // The snapshot copies the flash and device state but not the journal, faults or power state;
    // Restore clears those instead.
    snapshot.m_data = std::make_shared<const Snapshot::Data>(
        Snapshot::Data{s.flash, s.locked, s.windows, s.dataLengths, s.formatted, s.formattedUnits, s.stuck});
    // This snapshot becomes the baseline and every page counts as unchanged, so restoring it later
    // copies only the pages touched since.
    s.baseline = snapshot.m_data;
    std::fill(s.changed.begin(), s.changed.end(), false);
    return snapshot;
}

void FlashEmulator::Restore(const Snapshot &snapshot)
{
    if (!snapshot.m_data)
        throw std::invalid_argument("restore of an empty snapshot");
    std::lock_guard lock(m_state->mutex);
    State &s = *m_state;
    const Snapshot::Data &d = *snapshot.m_data;
    if (d.flash.size() != s.flash.size() || d.windows.size() != s.windows.size())
        throw std::invalid_argument("snapshot of another flash");
    // Unchanged pages are trusted only when this snapshot is the live baseline: erasing one 64 KiB
    // block then costs 16 page copies instead of the whole flash.
    if (s.baseline.lock() == snapshot.m_data) {
        for (size_t page = 0; page < s.changed.size(); ++page) {
            if (s.changed[page]) {
                // The last page can be partial when the flash size is not a multiple of kPage.
                const size_t at = page * State::kPage, n = std::min<size_t>(State::kPage, s.flash.size() - at);
                std::memcpy(s.flash.data() + at, d.flash.data() + at, n);
            }
        }
    } else {
        std::copy(d.flash.begin(), d.flash.end(), s.flash.begin());
        s.baseline = snapshot.m_data;
    }
    std::fill(s.changed.begin(), s.changed.end(), false);
    s.locked = d.locked;
    s.windows = d.windows;
    s.dataLengths = d.dataLengths;
    s.formatted = d.formatted;
    s.formattedUnits = d.formattedUnits;
    s.stuck = d.stuck;
    // Restore also clears the journal and faults and powers the flash back on.
    s.journal.clear();
    s.faults.clear();
    s.poweredOff = false;
}

void FlashEmulator::Reboot()
{
    std::lock_guard lock(m_state->mutex);
    // Unlike Restore, this keeps the flash, locks, journal and faults. Windows are rebuilt from
    // the layout and the directory in flash, which drops any Place.
    m_state->poweredOff = false;
    // The eight-partition driver keeps its table in the flash: it survives as it is.
    if (!m_state->layout.msysRequests)
        m_state->RebuildWindows();
}

}  // namespace vxt
