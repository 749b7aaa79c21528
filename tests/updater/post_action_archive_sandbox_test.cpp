// The post-action's root archive inside the appliance sandbox: decompressed or moved onto the
// upgrade volume with its checksum line, and what happens to the name it takes.
#include "post_action_fixture.h"

namespace {

struct PlacementCase {
    const char *name;
    int alwaysDecompress;
    int64_t needBelowFree;  // need = free - this (KB); 0: all extract sizes 0
    bool decompressed;
    std::string logged;     // "%F" stands for the free space in KB
};

const PlacementCase kPlacementCases[] = {
    {"-x decompresses without sizes", 1, 0, true, "Decompress hda1.tgz to VexaUpgrade.tar"},
    {"need + 10240 KB free decompresses", 0, 10240, true, "Decompress hda1.tgz to VexaUpgrade.tar"},
    {"need + 10239 KB free moves", 0, 10239, false, "Require %N KB > free space %F KB"},
    {"no extract sizes move", 0, 0, false, "Bad parameters 0"},
};

void PrintTo(const PlacementCase &c, std::ostream *os)
{
    *os << c.name;
}

using PostActionPlacement = PostActionRows<PlacementCase>;

TEST_P(PostActionPlacement, ArchiveIsDecompressedWhenAskedOrWhenTheVolumeHasRoom)
{
    const PlacementCase &c = GetParam();
    SetModel(true, false);
    // A list of an earlier placement: replaced, not added to.
    WriteAll(Volume("checksum.vexa"), "1 2 VexaUpgrade.tar 3 4\n5 6 other 7 8\n");

    struct statfs st {};
    ASSERT_EQ(statfs(volume_.c_str(), &st), 0);
    const int64_t freeKB = static_cast<int64_t>((static_cast<uint64_t>(st.f_bsize) * st.f_bavail) >> 10);
    UPDT_PATCH_VERSION version{};
    if (c.needBelowFree != 0) {
        const int64_t need = freeKB - c.needBelowFree;
        version.extractsize = need - 30;
        version.packageextractsize = 10;
        version.indexdbextractsize = 10;
        version.vexahdpackimgextractsize = 10;
    }
    ASSERT_EQ(UPDTPostAction(&version, c.alwaysDecompress), UPDT_RESULT_OK);

    std::string logged = c.logged;
    if (auto pos = logged.find("%N"); pos != std::string::npos) {
        logged.replace(pos, 2, std::to_string(freeKB - c.needBelowFree + 10240));
    }
    if (auto pos = logged.find("%F"); pos != std::string::npos) {
        logged.replace(pos, 2, std::to_string(freeKB));
    }
    EXPECT_TRUE(Logged(logged)) << logged;
    if (!c.decompressed) {
        EXPECT_TRUE(Logged("Move hda1.tgz to VexaUpgrade.tar.gz"));
    }
    ExpectArchivePlaced(c.decompressed);
    ExpectPackagesMoved();
    EXPECT_TRUE(Logged("checksum of " + Volume(c.decompressed ? "VexaUpgrade.tar" : "VexaUpgrade.tar.gz").string() +
                       " is written"));
}

INSTANTIATE_TEST_SUITE_P(PostAction, PostActionPlacement, ::testing::ValuesIn(kPlacementCases), RowName());

struct ExtractSizesCase {
    const char *name;
    int64_t extract, package, indexdb, hdpack;
    std::string logged;
};

constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kMin = INT64_MIN;

const ExtractSizesCase kExtractSizesCases[] = {
    {"sum above the largest value", kMax, kMax, 1, 1,
     "Require " + std::to_string(static_cast<unsigned long long>(kMax) + 10240) + " KB > free space "},
    {"largest value alone", kMax, 0, 0, 0,
     "Require " + std::to_string(static_cast<unsigned long long>(kMax) + 10240) + " KB > free space "},
    {"sum below the smallest value", kMin, kMin, -1, 5, "Bad parameters " + std::to_string(kMin)},
    {"huge sizes that cancel out", kMax, kMin, 1, 0, "Bad parameters 0"},
};

void PrintTo(const ExtractSizesCase &c, std::ostream *os)
{
    *os << c.name;
}

using PostActionExtractSizes = PostActionRows<ExtractSizesCase>;

TEST_P(PostActionExtractSizes, ExtractSizesBeyondSixtyFourBitsMoveTheArchive)
{
    const ExtractSizesCase &c = GetParam();
    SetModel(true, false);
    UPDT_PATCH_VERSION version{};
    version.extractsize = c.extract;
    version.packageextractsize = c.package;
    version.indexdbextractsize = c.indexdb;
    version.vexahdpackimgextractsize = c.hdpack;
    ASSERT_EQ(UPDTPostAction(&version, 0), UPDT_RESULT_OK);
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
    ExpectArchivePlaced(false);
    ExpectPackagesMoved();
}

INSTANTIATE_TEST_SUITE_P(PostAction, PostActionExtractSizes, ::testing::ValuesIn(kExtractSizesCases), RowName());

struct ProgressCase {
    const char *name;
    int64_t extractKB;
    int64_t bytes;  // size of the target while the decompression runs
    int progress;   // the value "C" shows then
};

const ProgressCase kProgressCases[] = {
    // 149 KB of 1000: 14 (whole percent) times 0.7 is 9, not 10.
    {"whole percent first, then seven tenths", 1000, 149 * 1024 + 1023, 9},
    {"the whole extracted size", 1000, 1000 * 1024, 70},
    {"more than the patch announced", 120, 149 * 1024, 86},
    {"a size far beyond any share", 1, int64_t{1} << 40, 100},
};

void PrintTo(const ProgressCase &c, std::ostream *os)
{
    *os << c.name;
}

using PostActionProgress = PostActionRows<ProgressCase>;

TEST_P(PostActionProgress, DecompressionReportsItsShareOfTheExtractedSize)
{
    const ProgressCase &c = GetParam();
    SetModel(true, false);
    // The stand-in grows the target, waits until the parent has shown that size, then ends
    // with a small target.
    const std::string script = "#!/bin/sh\ntruncate -s " + std::to_string(c.bytes) +
                               " /proc/self/fd/1 || exit 4\ni=0\n"
                               "while ! grep -q '^C:" + std::to_string(c.progress) +
                               ":' /tmp/update.progress 2>/dev/null; do\n"
                               "  i=$((i+1)); [ $i -gt 600 ] && exit 3\n  sleep 0.1\ndone\n"
                               "truncate -s 1000 /proc/self/fd/1\n";
    ProgramOverride xz("/usr/bin/xz", script, root_);

    ASSERT_EQ(Run(1, c.extractKB), UPDT_RESULT_OK);
    EXPECT_EQ(fs::file_size(Volume("VexaUpgrade.tar")), 1000u);
    EXPECT_EQ(ReadAll("/tmp/update.progress").substr(0, 5), "C:70:") << "then the packages";
}

INSTANTIATE_TEST_SUITE_P(PostAction, PostActionProgress, ::testing::ValuesIn(kProgressCases), RowName());

const PlacementFailureCase kPlacementFailureCases[] = {
    {"corrupt archive",
     [](PostAction &t) {
         t.archive_ = "not an xz archive";
         WriteAll(t.patch_ / "hda1.tgz", t.archive_);
     },
     "", "", 1, "UPDTExecute(/usr/bin/xz -cd "},
    {"volume without room with -x", [](PostAction &t) {
         t.MountVolume("1M");
         // Three times the volume once decompressed. One random block over and over: it
         // compresses at once, and, unlike zeros, is never written as a sparse file.
         t.rootContent_.clear();
         for (int i = 0; i < 768; ++i) {
             t.rootContent_ += vxt::PatternBytes(4096, 9);
         }
         XzWrite(t.patch_ / "hda1.tgz", t.rootContent_);
         t.archive_ = ReadAll(t.patch_ / "hda1.tgz");
     },
     "", "", 1, "Fail to move/extract hda1 and packages!!"},
    {"xz killed by a signal", [](PostAction &) {}, "/usr/bin/xz", "#!/bin/sh\nkill -KILL $$\n", 1,
     "UPDTExecute(/usr/bin/xz -cd "},
    {"checksum program fails after a move", [](PostAction &) {}, "/usr/bin/cksum", "#!/bin/sh\nexit 1\n", 0,
     "Failed to write checksum of "},
    {"checksum program prints nothing after decompressing", [](PostAction &) {}, "/usr/bin/cksum",
     "#!/bin/sh\nexit 0\n", 1, "Failed to write checksum of "},
};

void PrintTo(const PlacementFailureCase &c, std::ostream *os)
{
    *os << c.name;
}

using PostActionPlacementFailure = PostActionRows<PlacementFailureCase>;

TEST_P(PostActionPlacementFailure, FailedPlacementLeavesThePatchWholeAndTheVolumeClear)
{
    const PlacementFailureCase &c = GetParam();
    SetModel(true, false);
    c.setup(*this);
    WriteAll(Volume("checksum.vexa"), "1 2 VexaUpgrade.tar 3 4\n");
    std::unique_ptr<ProgramOverride> override;
    if (!c.program.empty()) {
        override = std::make_unique<ProgramOverride>(c.program, c.script, root_);
    }

    EXPECT_EQ(Run(c.alwaysDecompress), UPDT_RESULT_PLACEMENT);
    override.reset();
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
    EXPECT_TRUE(Logged("Fail to move/extract hda1 and packages!!"));
    ExpectNothingPlaced();
    EXPECT_EQ(ReadAll(Volume("checksum.vexa")), "1 2 VexaUpgrade.tar 3 4\n") << "the former list stays whole";
}

INSTANTIATE_TEST_SUITE_P(PostAction, PostActionPlacementFailure, ::testing::ValuesIn(kPlacementFailureCases),
                         RowName());

TEST_F(PostAction, VolumeFullForTheChecksumLineGivesTheArchiveBack)
{
    SetModel(true, false);
    WriteAll(Volume("checksum.vexa"), "1 2 VexaUpgrade.tar 3 4\n");
    // An archive that takes every block the volume has left.
    struct statfs st {};
    ASSERT_EQ(statfs(volume_.c_str(), &st), 0);
    archive_ = vxt::PatternBytes(static_cast<size_t>(st.f_bsize) * st.f_bavail, 77);
    WriteAll(patch_ / "hda1.tgz", archive_);

    EXPECT_EQ(Run(0), UPDT_RESULT_PLACEMENT);
    EXPECT_TRUE(Logged("writing unequal bytes to file") || Logged("Failed to write checksum.vexa"));
    ExpectNothingPlaced();
    EXPECT_EQ(ReadAll(Volume("checksum.vexa")), "1 2 VexaUpgrade.tar 3 4\n");
    EXPECT_EQ(Names(volume_), std::set<std::string>{"checksum.vexa"}) << "no temporary list left";
}

TEST_F(PostAction, VolumeWithoutInodesForTheListNamesTheList)
{
    SetModel(true, false);
    // Room for the root, the former list and the archive: none for a new list.
    ASSERT_EQ(umount2(volume_.c_str(), MNT_DETACH), 0);
    ASSERT_EQ(mount("vxt-volume", volume_.c_str(), "tmpfs", 0, "size=16M,nr_inodes=3"), 0) << strerror(errno);
    WriteAll(Volume("checksum.vexa"), "1 2 VexaUpgrade.tar 3 4\n");

    EXPECT_EQ(Run(0), UPDT_RESULT_PLACEMENT);
    EXPECT_TRUE(Logged("Failed to open file " + Volume("checksum.vexa").string()));
    ExpectNothingPlaced();
    EXPECT_EQ(ReadAll(Volume("checksum.vexa")), "1 2 VexaUpgrade.tar 3 4\n");
}

TEST_F(PostAction, ArchiveOfTwoGigabytesOrMoreGetsA64BitPosition)
{
    SetModel(true, false);
    // The patch on the volume itself, as "upd@te" is: the move is a rename.
    MakePatch(fs::path(volume_) / "upd@te");
    const int64_t size = (int64_t{1} << 31) + 4096 + 5;
    {
        const int fd = open((patch_ / "hda1.tgz").c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        // The first draw of a generator seeded here is where the sample is taken.
        srandom(7);
        const int64_t offset = static_cast<int64_t>(random()) % size;
        const unsigned char bytes[4] = {0x11, 0x22, 0x33, 0x44};
        ASSERT_EQ(pwrite(fd, bytes, sizeof bytes, offset), 4);
        close(fd);
    }
    // The stand-in would read all of it; a fixed answer is enough here.
    ProgramOverride cksum("/usr/bin/cksum", "#!/bin/sh\necho \"4242 " + std::to_string(size) + " $3\"\n", root_);
    srandom(7);
    const int64_t offset = static_cast<int64_t>(random()) % size;
    srandom(7);

    ASSERT_EQ(Run(0), UPDT_RESULT_OK);
    EXPECT_EQ(ReadAll(Volume("checksum.vexa")), "4242 " + std::to_string(size) + " VexaUpgrade.tar.gz " +
                                                    std::to_string(offset + size) + " " +
                                                    std::to_string(0x11 + 0x22 + 0x33 + 0x44) + "\n");
    EXPECT_GT(offset + size, int64_t{INT_MAX});
    fs::remove(Volume("VexaUpgrade.tar.gz"));
}

// The archive's line verifies with the library's own check whatever the archive's size: the
// sample position (offset plus size) passes 2^31 - 1 for many draws from 1 GiB on and for every
// draw from 2 GiB on. The archives are sparse, with random bytes where the sample falls.
TEST_F(PostAction, ArchiveLineOfEverySizeVerifies)
{
    constexpr int64_t kGiB = int64_t{1} << 30;
    const struct {
        const char *name;
        int64_t size;
    } sizes[] = {{"1 GiB", kGiB}, {"1.5 GiB", kGiB + kGiB / 2}, {"1.9 GiB", kGiB * 19 / 10}, {"3 GiB", 3 * kGiB}};
    bool first = true;
    for (const auto &archive : sizes) {
        int beyond = 0;  // draws whose position passes 2^31 - 1
        for (unsigned seed : {1U, 2U, 3U, 4U}) {
            SCOPED_TRACE(std::string(archive.name) + ", draw " + std::to_string(seed));
            if (!first && !FreshRow()) {
                return;
            }
            first = false;
            SetModel(true, false);
            MakePatch(fs::path(volume_) / "upd@te");  // on the volume: the move is a rename
            srandom(seed);
            int64_t offset = static_cast<int64_t>(random()) % archive.size;
            if (offset + 3 >= archive.size) {
                offset -= 4;
            }
            const std::string bytes = vxt::PatternBytes(4, seed);
            {
                const int fd = open((patch_ / "hda1.tgz").c_str(), O_WRONLY | O_TRUNC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(ftruncate(fd, archive.size), 0);
                ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), offset), 4);
                close(fd);
            }
            // The stand-in would read all of it; writer and check use the same fixed answer.
            Override("/usr/bin/cksum", "#!/bin/sh\necho \"4242 " + std::to_string(archive.size) + " $3\"\n");
            srandom(seed);

            ASSERT_EQ(Run(0), UPDT_RESULT_OK);
            const auto words = Words(ReadAll(Volume("checksum.vexa")));
            ASSERT_EQ(words.size(), 5u);
            ASSERT_EQ(std::stoll(words[3]), offset + archive.size) << "the sample is where the bytes are";
            beyond += offset + archive.size > INT32_MAX;
            EXPECT_EQ(VLIBCCksumListVerify(volume_.c_str()), 0);

            // One byte changed at the sample.
            const int fd = open(Volume("VexaUpgrade.tar.gz").c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            const char changed = static_cast<char>(bytes[1] ^ 0x5A);
            EXPECT_EQ(pwrite(fd, &changed, 1, offset + 1), 1);
            close(fd);
            EXPECT_EQ(VLIBCCksumListVerify(volume_.c_str()), VLIBC_ERR_CHECKSUM);
        }
        if (archive.size > kGiB) {
            EXPECT_GT(beyond, 0) << archive.name << ": no draw reached past 2^31 - 1";
        }
    }
}

// What can stand at the name the root archive is placed at: the archive takes the name from what
// an earlier run left, and nothing else is written through, moved into or lost.
struct ArchiveNameCase {
    const char *name;
    int alwaysDecompress;  // 1: placed as "VexaUpgrade.tar", 0: moved as "VexaUpgrade.tar.gz"
    // Puts something at target; returns the files (path, content) that must still be there.
    std::function<std::map<fs::path, std::string>(PostAction &, const fs::path &target)> setup;
    bool placed;  // else the placement fails and the patch keeps its archive
};

using Kept = std::map<fs::path, std::string>;
const auto linkToFile = [](PostAction &t, const fs::path &target) {
    WriteAll(t.root_ / "mine.txt", "mine");
    fs::create_symlink(t.root_ / "mine.txt", target);
    return Kept{{t.root_ / "mine.txt", "mine"}};
};
const auto hardLink = [](PostAction &t, const fs::path &target) {
    WriteAll(t.Volume("mine.txt"), "mine");
    fs::create_hard_link(t.Volume("mine.txt"), target);
    return Kept{{t.Volume("mine.txt"), "mine"}};
};
const auto fullDirectory = [](PostAction &, const fs::path &target) {
    fs::create_directories(target / "sub");
    WriteAll(target / "sub/mine.txt", "mine");
    return Kept{{target.string() + ".old/sub/mine.txt", "mine"}};
};
const auto linkToDirectory = [](PostAction &t, const fs::path &target) {
    fs::create_directories(t.root_ / "elsewhere");
    WriteAll(t.root_ / "elsewhere/mine.txt", "mine");
    fs::create_directory_symlink(t.root_ / "elsewhere", target);
    return Kept{{t.root_ / "elsewhere/mine.txt", "mine"}};
};
const auto mountPoint = [](PostAction &t, const fs::path &target) {
    fs::create_directories(target);
    EXPECT_EQ(mount("vxt-usb", target.c_str(), "tmpfs", 0, "size=1M"), 0) << strerror(errno);
    t.mounts_.push_back(target);
    WriteAll(target / "holiday.jpg", "a photo");
    return Kept{{target / "holiday.jpg", "a photo"}};
};
const ArchiveNameCase kArchiveNameCases[] = {
    {"an earlier run's archive, decompressed", 1,
     [](PostAction &, const fs::path &target) {
         WriteAll(target, "an earlier run's archive");
         return Kept{};
     },
     true},
    {"a link to a file, decompressed", 1, linkToFile, true},
    {"a link to a file, moved", 0, linkToFile, true},
    {"a hard link of a file, decompressed", 1, hardLink, true},
    {"a directory with content, decompressed", 1, fullDirectory, true},
    {"a directory with content, moved", 0, fullDirectory, true},
    {"a link to a directory, decompressed", 1, linkToDirectory, true},
    {"a link to a directory, moved", 0, linkToDirectory, true},
    {"a mount point, decompressed", 1, mountPoint, false},
    {"a mount point, moved", 0, mountPoint, false},
};

void PrintTo(const ArchiveNameCase &c, std::ostream *os)
{
    *os << c.name;
}

using PostActionArchiveName = PostActionRows<ArchiveNameCase>;

TEST_P(PostActionArchiveName, ArchiveNameIsTakenWithoutWritingThroughOrLosingWhatStoodThere)
{
    const ArchiveNameCase &c = GetParam();
    SetModel(true, false);
    const fs::path target = Volume(c.alwaysDecompress ? "VexaUpgrade.tar" : "VexaUpgrade.tar.gz");
    const Kept kept = c.setup(*this, target);

    const int rc = Run(c.alwaysDecompress);
    if (c.placed) {
        EXPECT_EQ(rc, UPDT_RESULT_OK);
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        ExpectArchivePlaced(c.alwaysDecompress != 0);
    } else {
        EXPECT_EQ(rc, UPDT_RESULT_PLACEMENT);
        EXPECT_TRUE(Logged(target.string() + " is a mount point, left alone"));
        EXPECT_EQ(ReadAll(patch_ / "hda1.tgz"), archive_) << "the patch keeps its archive";
        EXPECT_EQ(Names(target), std::set<std::string>{"holiday.jpg"}) << "nothing placed into the mount";
    }
    for (const auto &[path, content] : kept) {
        const std::string now = ReadAll(path);
        EXPECT_TRUE(now == content) << path << " holds " << now.size() << " bytes, not \"" << content << "\"";
    }
    if (fs::exists(root_ / "elsewhere")) {
        EXPECT_EQ(Names(root_ / "elsewhere"), std::set<std::string>{"mine.txt"}) << "nothing moved through a link";
    }
    for (const fs::path &mount : mounts_) {
        umount2(mount.c_str(), MNT_DETACH);
    }
    mounts_.clear();
}

INSTANTIATE_TEST_SUITE_P(PostAction, PostActionArchiveName, ::testing::ValuesIn(kArchiveNameCases), RowName());

}  // namespace
