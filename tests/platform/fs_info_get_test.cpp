// Mount-table records, free space and mount-point listing, on real mounts inside
// the appliance: tmpfs volumes, ext2/ext4 block devices, FUSE, read-only mounts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vexa/fs.h"
#include "vlibc/error.h"
#include "vlibc/list.h"
#include "vxtesting/appliance.h"
#include "vxtesting/fuse_mount.h"
#include "vxtesting/rerun_inside.h"

namespace {

using testing::Contains;
using testing::Not;

constexpr uint64_t kMiB = 1024 * 1024;
constexpr uint64_t kGiB = 1024 * kMiB;

// Deleter that lets a unique_ptr own a VLIBC_STR_LIST and release it with VLIBCListFree.
struct ListFree {
    void operator()(VLIBC_STR_LIST *p) const { VLIBCListFree(p); }
};
using List = std::unique_ptr<VLIBC_STR_LIST, ListFree>;

List MakeList(const std::vector<std::string> &entries)
{
    VLIBC_STR_LIST *p = VLIBCListAlloc(512);
    // Append takes the list's address because it may replace the pointer; each failure is reported
    // with its entry.
    for (const std::string &entry : entries) EXPECT_GE(VLIBCListAppend(&p, entry.c_str()), 0) << entry;
    return List(p);
}

// Copies the list's count strings into a vector for matchers.
std::vector<std::string> Entries(const VLIBC_STR_LIST *p)
{
    std::vector<std::string> entries;
    for (int i = 0; i < p->count; ++i) entries.emplace_back(VLIBCListGet(p, i));
    return entries;
}

// The appliance of every test here: three tmpfs volumes (one read-only, one above 4 GiB)
// and three ext block devices under the appliance's names.
void PrepareAppliance(vxt::Appliance &app)
{
    app.AddVolume("/volume1", "64M");
    app.AddVolume("/volume2", "16M", true);
    app.AddVolume("/volume3", "6G");
    // Each image is attached under the appliance's device name, so /dev/sda4, /dev/sda1 and
    // /dev/md0 exist for the mounts.
    app.AddBlockDevice(vxt::Appliance::MakeExtImage("ext4", "32M"), "sda4");
    app.AddBlockDevice(vxt::Appliance::MakeExtImage("ext2", "16M"), "sda1");
    app.AddBlockDevice(vxt::Appliance::MakeExtImage("ext2", "16M"), "md0");
}

void Run(const std::string &command)
{
    // An ASSERT in a void helper ends only the helper; the calling test goes on.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

void MountTmpfs(const char *source, const char *dir, const char *options)
{
    ASSERT_EQ(mount(source, dir, "tmpfs", 0, options), 0) << dir << ": " << strerror(errno);
}

// Inside the appliance: the mounts of the tables below, made as the appliance makes
// them ("/bin/mount" on the block devices), plus a FUSE mount served by the test.
class Mounts {
public:
    Mounts()
    {
        // Every mount point and /volume1/sub are created first; the latter stays a plain directory
        // below a mount point.
        for (const char *dir : {"/tmp/bootmnt", "/tmpRoot", "/volumeUSB1/usbshare1", "/volumeUSB2/usbshare1",
                                "/volume4", "/volume5", "/mnt/ramfs", "/volume1/sub"}) {
            std::filesystem::create_directories(dir);
        }
        Run("/bin/mount /dev/sda4 /tmp/bootmnt");
        Run("/bin/mount -t ext2 /dev/sda1 /tmpRoot");
        // An ext2 file system listed under the type name "ext4", read-only.
        Run("/bin/mount -t ext4 -o ro /dev/md0 /volumeUSB1/usbshare1");
        // The FUSE mount is served under the source name "usbdisk"; an empty Error() means it came
        // up.
        fuse_ = std::make_unique<vxt::FuseMount>("/volumeUSB2/usbshare1", "usbdisk");
        EXPECT_EQ(fuse_->Error(), "");
        // Mounted over: the later listing counts.
        MountTmpfs("first", "/volume4", "size=8m");
        // A second tmpfs over the first: its 12 MiB and 1000 inodes are what the record must show.
        MountTmpfs("second", "/volume4", "size=12m,nr_inodes=1000");
        // Mounted over by a file system outside the table (ramfs): no record at all.
        MountTmpfs("under", "/volume5", "size=8m");
        EXPECT_EQ(mount("ramfs", "/volume5", "ramfs", 0, nullptr), 0) << strerror(errno);
        EXPECT_EQ(mount("ramfs", "/mnt/ramfs", "ramfs", 0, nullptr), 0) << strerror(errno);
    }

private:
    // Held for the life of Mounts so the FUSE mount stays served during the test.
    std::unique_ptr<vxt::FuseMount> fuse_;
};

struct RecordCase {
    const char *name;
    const char *path;
    const char *device;  // null: not checked (the volumes' source is the sandbox's choice)
    // The FS_TYPE_ value expected in the record; every tmpfs volume in the table expects
    // FS_TYPE_EXT.
    int32_t type;
    int32_t readOnly;
    uint64_t totalBytes;  // 0: not checked exactly (ext metadata)
};

// Mount points with a record.
const RecordCase kRecords[] = {
    {"TmpfsVolume", "/volume1", nullptr, FS_TYPE_EXT, FS_INFO_READ_WRITE, 64 * kMiB},
    {"ReadOnlyTmpfsVolume", "/volume2", nullptr, FS_TYPE_EXT, FS_INFO_READ_ONLY, 16 * kMiB},
    {"TmpfsAbove4GiB", "/volume3", nullptr, FS_TYPE_EXT, FS_INFO_READ_WRITE, 6 * kGiB},
    {"Ext4BootPartition", "/tmp/bootmnt", "/dev/sda4", FS_TYPE_EXT4, FS_INFO_READ_WRITE, 0},
    {"Ext2SystemPartition", "/tmpRoot", "/dev/sda1", FS_TYPE_EXT, FS_INFO_READ_WRITE, 0},
    {"Ext2ListedAsExt4ReadOnly", "/volumeUSB1/usbshare1", "/dev/md0", FS_TYPE_EXT4, FS_INFO_READ_ONLY, 0},
    {"Fuse", "/volumeUSB2/usbshare1", "usbdisk", FS_TYPE_NTFS, FS_INFO_READ_WRITE,
     vxt::FuseMount::kFuseBlockSize *vxt::FuseMount::kFuseBlocks},
    {"MountedTwiceLaterCounts", "/volume4", "second", FS_TYPE_EXT, FS_INFO_READ_WRITE, 12 * kMiB},
};

// Paths without a record.
const char *const kNoRecord[] = {
    "/volume5",      // its later listing is ramfs
    "/mnt/ramfs",    // magic outside the table
    "/volume1/sub",  // a directory below a mount point
    "/not/mounted",  // does not exist
};

void ExpectRecord(const RecordCase &c, const FS_INFO *rec)
{
    // A null record stops this check; the other checks all run and report every mismatch.
    ASSERT_NE(rec, nullptr) << c.name;
    EXPECT_STREQ(rec->szMountPoint, c.path) << c.name;
    if (c.device != nullptr) {
        EXPECT_STREQ(rec->szDevice, c.device) << c.name;
    }
    EXPECT_EQ(rec->fsType, c.type) << c.name;
    EXPECT_EQ(rec->readOnly, c.readOnly) << c.name;
    // Only the ext images' totals are left unchecked; every record must still have bytes and
    // inodes with free not above total.
    if (c.totalBytes != 0) {
        EXPECT_EQ(rec->totalBytes, c.totalBytes) << c.name;
    }
    EXPECT_GT(rec->totalBytes, 0u) << c.name;
    EXPECT_LE(rec->availBytes, rec->totalBytes) << c.name;
    EXPECT_GT(rec->totalInodes, 0u) << c.name;
    EXPECT_LE(rec->freeInodes, rec->totalInodes) << c.name;
}

TEST(FsInfoOnAppliance, RecordsForAListOfMountPoints)
{
    // A true result ends the test in this process; the body below runs only where the call returns
    // false.
    if (vxt::RerunInsideAppliance(PrepareAppliance)) return;
    Mounts mounts;

    // The list runs against the mount table's order, so the search wraps around.
    std::vector<std::string> paths;
    for (const char *path : kNoRecord) paths.emplace_back(path);
    // Paths with no record come first, then the records in reverse, so rgp[i] answers paths[i];
    // only the eight records are counted in the result.
    for (auto it = std::rbegin(kRecords); it != std::rend(kRecords); ++it) paths.emplace_back(it->path);
    List list = MakeList(paths);

    FS_INFO **rgp = nullptr;
    const int filled = FSInfoGetAll(list.get(), &rgp);
    ASSERT_NE(rgp, nullptr);
    EXPECT_EQ(filled, static_cast<int>(std::size(kRecords)));
    for (size_t i = 0; i < paths.size(); ++i) {
        bool found = false;
        for (const RecordCase &c : kRecords) {
            if (paths[i] != c.path) continue;
            found = true;
            ExpectRecord(c, rgp[i]);
        }
        if (!found) {
            EXPECT_EQ(rgp[i], nullptr) << paths[i];
        }
    }
    // The empty tmpfs volumes have every byte free; the twice-mounted one its own inodes.
    const FS_INFO *volume1 = rgp[paths.size() - 1];
    const FS_INFO *volume4 = rgp[std::size(kNoRecord)];
    if (volume1 != nullptr) {
        EXPECT_EQ(volume1->availBytes, 64 * kMiB);
    }
    if (volume4 != nullptr) {
        EXPECT_EQ(volume4->totalInodes, 1000u);
    }
    if (volume4 != nullptr) {
        // One of the 1000 inodes is taken by the volume's root directory.
        EXPECT_EQ(volume4->freeInodes, 999u);
    }
    // Each record is freed with FSInfoFree, including null ones, and the array itself with free.
    for (size_t i = 0; i < paths.size(); ++i) FSInfoFree(rgp[i]);
    free(rgp);
}

TEST(FsInfoOnAppliance, RecordForOnePath)
{
    if (vxt::RerunInsideAppliance(PrepareAppliance)) return;
    Mounts mounts;

    for (const RecordCase &c : kRecords) {
        FS_INFO *rec = nullptr;
        EXPECT_EQ(FSInfoGetByPath(c.path, &rec), 1) << c.name;
        ExpectRecord(c, rec);
        FSInfoFree(rec);
    }
    for (const char *path : kNoRecord) {
        // Preset to a non-null value, so the check below shows the call really wrote null.
        FS_INFO *rec = reinterpret_cast<FS_INFO *>(0x1);
        EXPECT_EQ(FSInfoGetByPath(path, &rec), 0) << path;
        EXPECT_EQ(rec, nullptr) << path;
    }
}

TEST(FsInfoOnAppliance, AvailableBytesOfAnyPath)
{
    if (vxt::RerunInsideAppliance(PrepareAppliance)) return;
    Mounts mounts;
    {
        // One MiB written below /volume1 lowers its free space from 64 to 63 MiB, the value
        // expected for the file's path.
        std::ofstream file("/volume1/sub/one-mib", std::ios::binary);
        file << std::string(kMiB, 'x');
    }

    const struct {
        const char *name;
        const char *path;
        uint64_t avail;
    } cases[] = {
        {"FileBelowVolume", "/volume1/sub/one-mib", 63 * kMiB},
        {"ReadOnlyVolume", "/volume2", 16 * kMiB},
        {"Above4GiB", "/volume3", 6 * kGiB},
        {"Fuse", "/volumeUSB2/usbshare1", vxt::FuseMount::kFuseBlockSize * vxt::FuseMount::kFuseBlocks / 2},
        {"Missing", "/volume1/missing", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(VEXAFSGetFSAvailSize(c.path), c.avail) << c.name;
}

TEST(FsInfoOnAppliance, MountPointsThroughFilters)
{
    if (vxt::RerunInsideAppliance(PrepareAppliance)) return;
    Mounts mounts;

    const VEXA_FS_PATH_FILTER volumesRw{"/volume", VEXA_FS_PATH_RW};
    const VEXA_FS_PATH_FILTER volumesRo{"/volume", VEXA_FS_PATH_RO};
    // A flag of 0 lists read-write and read-only mounts alike.
    const VEXA_FS_PATH_FILTER usbAny{"/volumeUSB", 0};
    const VEXA_FS_PATH_FILTER noneAtAll{nullptr, 0};
    const struct {
        const char *name;
        const VEXA_FS_PATH_FILTER *filter;
        std::vector<std::string> listed;
        std::vector<std::string> notListed;
    } cases[] = {
        {"VolumesReadWrite",
         &volumesRw,
         {"/volume1", "/volume3", "/volume4", "/volume5", "/volumeUSB2/usbshare1"},
         {"/volume2", "/volumeUSB1/usbshare1", "/tmpRoot", "/tmp/bootmnt"}},
        {"VolumesReadOnly",
         &volumesRo,
         {"/volume2", "/volumeUSB1/usbshare1"},
         {"/volume1", "/volume3", "/volumeUSB2/usbshare1", "/tmpRoot"}},
        {"PrefixOnly", &usbAny, {"/volumeUSB1/usbshare1", "/volumeUSB2/usbshare1"}, {"/volume1", "/volume2"}},
        {"EmptyFilter", &noneAtAll, {"/", "/proc", "/volume1", "/volume2", "/tmpRoot", "/mnt/ramfs"}, {}},
        {"NoFilter", nullptr, {"/", "/proc", "/volume1", "/volume2", "/tmpRoot", "/mnt/ramfs"}, {}},
    };
    for (const auto &c : cases) {
        // The list is released because the call takes its address and may replace it; reset hands
        // ownership back afterwards.
        List list = MakeList({});
        VLIBC_STR_LIST *p = list.release();
        EXPECT_EQ(VEXAFSPathEnum(c.filter, &p), 0) << c.name;
        list.reset(p);
        const std::vector<std::string> entries = Entries(p);
        for (const std::string &path : c.listed) EXPECT_THAT(entries, Contains(path)) << c.name;
        for (const std::string &path : c.notListed) EXPECT_THAT(entries, Not(Contains(path))) << c.name;
    }

    // One entry per listing: a mount point mounted over appears twice.
    List list = MakeList({});
    VLIBC_STR_LIST *p = list.release();
    ASSERT_EQ(VEXAFSPathEnum(&volumesRw, &p), 0);
    list.reset(p);
    const std::vector<std::string> entries = Entries(p);
    // /volume4 was mounted twice and matches the read-write filter both times.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "/volume4"), 2);
}

// Bad parameters and an empty list need no appliance.
TEST(FsInfo, BadParametersFailWithoutRecordingACode)
{
    // The error code is cleared first, so the final check shows that none of the refused calls
    // recorded one.
    VLIBCErrorSet(0, nullptr, 0);
    // Preset to a non-null value, so the check below shows a failed call still writes null.
    FS_INFO **rgp = reinterpret_cast<FS_INFO **>(0x1);
    EXPECT_EQ(FSInfoGetAll(nullptr, &rgp), -1);
    EXPECT_EQ(rgp, nullptr);
    List list = MakeList({"/"});
    EXPECT_EQ(FSInfoGetAll(list.get(), nullptr), -1);
    FS_INFO *rec = nullptr;
    EXPECT_EQ(FSInfoGetByPath(nullptr, &rec), -1);
    EXPECT_EQ(FSInfoGetByPath("/", nullptr), -1);
    EXPECT_EQ(VEXAFSGetFSAvailSize(nullptr), 0u);
    EXPECT_EQ(VEXAFSPathEnum(nullptr, nullptr), -1);
    VLIBC_STR_LIST *none = nullptr;
    EXPECT_EQ(VEXAFSPathEnum(nullptr, &none), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), 0);
    // Freeing a null record must be accepted.
    FSInfoFree(nullptr);
}

TEST(FsInfo, EmptyListGivesAnEmptyArray)
{
    List list = MakeList({});
    FS_INFO **rgp = nullptr;
    EXPECT_EQ(FSInfoGetAll(list.get(), &rgp), 0);
    // An empty list still gives a non-null array, with no records, which is released with free.
    EXPECT_NE(rgp, nullptr);
    free(rgp);
}

}  // namespace
