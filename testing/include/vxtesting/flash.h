#pragma once
// An emulated NOR flash behind the MTD character-device interface.
//
// The flash is one byte array with erase blocks and per-block lock bits. Each
// partition is a window onto it, served as a file "mtdN" of a FUSE file system
// mounted on a temporary directory by a thread of the test process, so the code
// under test and any child program (dd, cksum) reach it through real open, read,
// write and ioctl calls. Bind those files over "/dev/mtdN" to run product paths.
//
// NOR rules: a write only clears bits (new = old AND data); MEMERASE sets whole
// erase blocks to 0xFF; locked blocks refuse erase and write. The placement
// request ('M' 0x16) re-windows one partition, the FIS-entry request ('M' 0x17)
// rewrites one record of the RedBoot FIS directory held in the receiving
// partition's window, by erasing the directory's blocks and programming them
// again (two journaled steps, so a power cut can fall between them).
//
// For tests: a journal of every device operation, a fault plan (fail the Nth
// operation of a kind, a short write, a power cut after an operation), stuck
// bits, a "reboot" that rebuilds the windows from the directory in flash, and
// the whole image as the read-only file "flash" beside the devices.

#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vxt {

struct FlashPartition {
    std::string name;         // FIS record name, at most 15 characters
    uint32_t offset = 0;      // byte offset in the array; the record's flash_base is origin + offset
    uint32_t size = 0;        // bytes, a multiple of the erase size
    uint32_t dataLength = 0;  // the record's data_length
};

struct FlashLayout {
    uint32_t origin = 0;               // flash address of the array's first byte
    uint32_t eraseSize = 0x10000;
    uint32_t flashSize = 0;            // 0: up to the end of the last partition
    std::vector<FlashPartition> partitions;   // partition i is device "mtd<i>"
    std::string directoryPartition = "FIS Directory";
    bool writeDirectory = true;        // false: the directory partition is left erased
    // The eight-partition driver: device 0 also takes the format, partition and table requests
    // ('M' 0x18, 0x19, 0x1a; see FlashEmulator), the partition table lives in the driver (no FIS
    // directory, and Reboot() keeps it), and writes replace bytes, since that driver erases
    // behind them. Needs exactly eight partitions; eraseSize is the driver's unit.
    bool msysRequests = false;
    // The FIS-entry request also refreshes a checksum word of the record (its last four bytes,
    // over the bytes before them), as a driver may: only the name and the three words the
    // request carries are fixed by it.
    bool entryChecksum = false;

    // The appliance's six partitions in a 4 MB flash at 0xF8000000 with 64 KB blocks:
    // RedBoot, zImage, rd.gz, vendor, RedBoot Config, FIS Directory (mtd0..mtd5).
    static FlashLayout Appliance();
    // The eight-partition flash: 967 units of 16 KB at address 0, all partitioned, in the order
    // RedBoot, zImage, rd.gz, vendor, RedBoot Config, FIS Directory, Reserved1, Reserved2.
    static FlashLayout MSys();
};

// The FIS-entry request ('M' 0x17) is two operations, as the driver carries it out: FisErase
// (the directory's blocks erased) and then FisEntry (the new directory programmed). A fault on
// FisErase refuses the whole request and changes nothing; a fault on FisEntry, or a power cut
// after FisErase, leaves the directory erased, so the flash then holds no directory at all.
enum class FlashOp { Any, Open, Read, Write, GetInfo, Erase, Lock, Unlock, Place, FisEntry, Format, Partition, GetTable,
                     FisErase };
const char *FlashOpName(FlashOp op);

// One operation a client made on a device. Offsets are bytes from the start of
// the device's window; for Place they are the requested flash address and size,
// for FisErase and FisEntry the new flash_base and size, for Open the open flags, for Format the unit
// count, for Partition the total of the unit counts and the number of partitions.
struct FlashEvent {
    FlashOp op = FlashOp::Any;
    int device = -1;
    uint64_t offset = 0;
    uint64_t length = 0;
    int error = 0;            // 0 when the operation succeeded
    std::string name;         // FisErase, FisEntry: the record name asked for
};

struct FlashFault {
    enum class Kind { Fail, ShortWrite, PowerCut };
    FlashOp op = FlashOp::Any;  // kind of operation counted
    int nth = 1;                // the nth matching operation after the fault is added (1-based)
    int device = -1;            // -1: any device
    Kind kind = Kind::Fail;
    int error = EIO;            // Fail: errno of the failed operation, which changes nothing
    uint64_t bytes = 0;         // ShortWrite: bytes the write takes

    static FlashFault Fail(FlashOp op, int nth, int error, int device = -1);
    static FlashFault ShortWrite(int nth, uint64_t bytes, int device = -1);
    // The operation completes, then the flash freezes as it is: every later
    // operation fails with EIO until Reboot().
    static FlashFault PowerCutAfter(FlashOp op, int nth, int device = -1);
};

// A parsed FIS directory record; raw holds all 256 bytes as stored.
struct FlashDirEntry {
    std::string name;
    uint32_t flashBase = 0;
    uint32_t memBase = 0;
    uint32_t size = 0;
    uint32_t entryPoint = 0;
    uint32_t dataLength = 0;
    std::array<uint8_t, 256> raw{};
};

class FlashEmulator {
public:
    explicit FlashEmulator(FlashLayout layout = FlashLayout::Appliance());
    ~FlashEmulator();
    FlashEmulator(const FlashEmulator &) = delete;
    FlashEmulator &operator=(const FlashEmulator &) = delete;

    const FlashLayout &Layout() const;
    std::filesystem::path MountDir() const;
    int DeviceCount() const;
    std::string Device(int index) const;          // "<mount>/mtd<index>"
    int DeviceOf(std::string_view name) const;    // layout index of a partition name, -1
    std::string ImagePath() const;                // "<mount>/flash", the whole array, read-only

    // For a test program running inside the appliance sandbox (a private mount
    // namespace): binds device i over "<prefix><i>", "/dev/mtd0".., creating the
    // targets when missing. The destructor undoes it. Never call it on the host.
    void BindOverDevices(const std::string &prefix = "/dev/mtd");

    // Raw access, outside the journal and the NOR rules (a factory programmer).
    // Addresses are flash addresses (origin-based).
    std::vector<uint8_t> Image() const;
    std::vector<uint8_t> Read(uint32_t address, uint32_t length) const;
    void Program(uint32_t address, std::span<const uint8_t> data);
    std::vector<uint8_t> PartitionBytes(int device) const;   // the device's current window
    // The whole array in place, for comparisons that would otherwise copy it: look runs under the
    // emulator's lock, so no request changes the bytes meanwhile (nor is served: look must not
    // call the emulator nor wait for a device request). Index 0 is the flash address origin.
    void View(const std::function<void(std::span<const uint8_t>)> &look) const;
    // Sets the window to 0xFF and then places data at its start.
    void SetPartitionContent(int device, std::span<const uint8_t> data);

    struct Window { uint32_t address; uint32_t size; };       // flash address and size
    Window WindowOf(int device) const;
    // The eight-partition driver's data length of a partition (what the table request reports):
    // the layout's at first, 0 after a format, then the end of the furthest write.
    uint32_t DataLength(int device) const;
    std::vector<FlashDirEntry> Directory() const;             // as stored in the directory partition
    bool Locked(uint32_t address) const;

    std::vector<FlashEvent> Journal() const;
    std::vector<FlashEvent> Journal(FlashOp op) const;
    size_t JournalSize() const;   // Journal().size() without the copy
    void ClearJournal();

    void AddFault(const FlashFault &fault);
    void ClearFaults();
    // The bit (0..7) of the byte at address reads as level whatever is erased or written.
    void StickBit(uint32_t address, int bit, bool level);
    bool PoweredOff() const;
    // Power returns; every window is rebuilt from the directory in flash (a
    // partition without a record keeps its layout window). Lock bits are kept.
    void Reboot();

    // What the flash and its driver hold (bytes, lock and stuck bits, windows, the
    // eight-partition driver's table), to be put back by Restore(): a test that
    // runs many updates from the same flash restores it before each instead of
    // building a new emulator. Restore() also clears the journal and the faults
    // and turns the power on, as a new emulator starts.
    class Snapshot {
    public:
        struct Data;
    private:
        friend class FlashEmulator;
        std::shared_ptr<const Data> m_data;
    };
    Snapshot Save() const;
    void Restore(const Snapshot &snapshot);

    // A 256-byte directory record as the flash holds it: name, flash_base,
    // mem_base, size, entry_point, data_length, then filler bytes derived from the
    // name so that a rewrite that loses them shows.
    static std::array<uint8_t, 256> MakeDirRecord(std::string_view name, uint32_t flashBase,
                                                  uint32_t size, uint32_t dataLength);
    // Random, non-repeating content for images.
    static std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed);

    struct State;

private:
    std::unique_ptr<State> m_state;
};

}  // namespace vxt
