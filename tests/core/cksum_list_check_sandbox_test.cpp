// Runs inside the appliance sandbox: the check runs "/usr/bin/cksum" by that
// path, which the stand-in takes over here, and owns /tmp.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "vlibc/cksum.h"
#include "vlibc/error.h"
#include "vxtesting/appliance.h"
#include "vxtesting/cksum_list.h"
#include "vxtesting/test_data.h"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string rather than an error.
std::string ReadAll(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Creates or truncates, so rewriting the list for the next row leaves nothing of the previous one.
void WriteAll(const fs::path &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Names in /tmp beginning with cksum, the planted cksum.tmp included; comparing the set before and
// after a check shows whether the check left a temporary behind.
std::set<std::string> CksumTemporaries()
{
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator("/tmp")) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("cksum", 0) == 0)
            names.insert(name);
    }
    return names;
}

// Each test gets a fresh directory under /tmp with zImage, sub/rd.bin and VERSION, and the list it
// writes there as checksum.vexa.
class CksumListCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vxt::InSandbox());
        ASSERT_NO_THROW(vxt::CksumStandinInstall());
        char szTemplate[] = "/tmp/list.XXXXXX";
        ASSERT_NE(mkdtemp(szTemplate), nullptr);
        m_dir = szTemplate;
        // Two sizes, 1000 and 4099, and one file in a subdirectory, so entries cover a nested path
        // and differing sizes.
        WriteAll(m_dir / "zImage", vxt::PatternBytes(1000, 1));
        fs::create_directory(m_dir / "sub");
        WriteAll(m_dir / "sub" / "rd.bin", vxt::PatternBytes(4099, 2));
        WriteAll(m_dir / "VERSION", "majorversion=\"6\"\n");
    }
    void TearDown() override
    {
        // On failure the directory is kept, to look at the list and files left in it.
        if (!HasFailure())
            fs::remove_all(m_dir);
    }

    // CksumLineMake builds each entry from the file as it is now, so these lines match until a
    // test changes a file or a field.
    std::vector<vxt::CksumLine> Lines(const std::vector<std::string> &paths)
    {
        std::vector<vxt::CksumLine> lines;
        for (const std::string &path : paths)
            lines.push_back(vxt::CksumLineMake(m_dir, path));
        return lines;
    }
    std::vector<vxt::CksumLine> GoodLines() { return Lines({"zImage", "sub/rd.bin", "VERSION"}); }

    // Always checksum.vexa in m_dir, the name the check opens.
    void WriteList(const std::string &text) { WriteAll(m_dir / "checksum.vexa", text); }
    int Verify() { return VLIBCCksumListVerify(m_dir.c_str()); }
    // Strict mode, second argument 1, demands the trailer: a list without one verifies leniently
    // and fails here.
    int Strict() { return VLIBCCksumListCheck(m_dir.c_str(), 1); }

    fs::path m_dir;
};

// Concatenates each entry's text, so the result ends as the last entry's text does.
std::string Join(const std::vector<vxt::CksumLine> &lines)
{
    std::string text;
    for (const vxt::CksumLine &line : lines)
        text += line.Text();
    return text;
}

} // namespace

TEST_F(CksumListCheck, GoodListsWithAndWithoutTrailer)
{
    const auto lines = GoodLines();
    WriteList(Join(lines));
    EXPECT_EQ(Verify(), 0) << "no trailer, lenient";
    EXPECT_EQ(Strict(), VLIBC_ERR_CHECKSUM) << "no trailer, strict";

    std::string noFinalLineFeed = Join(lines);
    // Drops the final line feed, to check that the last entry is read without one.
    noFinalLineFeed.pop_back();
    WriteList(noFinalLineFeed);
    EXPECT_EQ(Verify(), 0) << "last line without line feed";

    // CksumTrailer adds the #Vexacksum totals line computed from the same entries.
    WriteList(Join(lines) + vxt::CksumTrailer(lines));
    EXPECT_EQ(Verify(), 0) << "trailer, lenient";
    EXPECT_EQ(Strict(), 0) << "trailer, strict";

    // A single entry with no trailer is a whole list too.
    WriteList(lines[1].Text());
    EXPECT_EQ(Verify(), 0) << "one entry";
}

// Every row is the good list changed in one way.
TEST_F(CksumListCheck, MalformedAndMismatchingLists)
{
    const auto good = GoodLines();
    const std::string body = Join(good);
    const std::string trailer = vxt::CksumTrailer(good);
    // Copies the good entries and changes only the first, so each row differs from a verifying
    // list in one field.
    auto with = [&](const std::function<void(vxt::CksumLine &)> &change) {
        auto lines = good;
        change(lines[0]);
        return Join(lines);
    };
    // Skips the 11 characters of "#Vexacksum " and splits the three totals, so rows can rebuild
    // the trailer with one total changed or moved.
    std::istringstream totals(trailer.substr(11));
    std::string sizes, positions, sums;
    totals >> sizes >> positions >> sums;

    // Before a trailer every line must be an entry, so comments, empty or blank lines fail; after
    // a valid trailer anything is ignored; the trailer word is case-sensitive and needs all three
    // totals in the order sizes, positions, sums; entry words may be split by any blanks, words
    // after the fifth are ignored, a missing fifth fails.
    struct Row {
        const char *name;
        std::string list;
        int expected;
    } rows[] = {
        {"empty list", "", VLIBC_ERR_CHECKSUM},
        {"only a trailer of zeros", "#Vexacksum 0 0 0\n", VLIBC_ERR_CHECKSUM},
        {"only a comment", "# made by hand\n", VLIBC_ERR_CHECKSUM},
        {"comment before the entries", "# made by hand\n" + body, VLIBC_ERR_CHECKSUM},
        {"empty line after the entries", body + "\n", VLIBC_ERR_CHECKSUM},
        {"line of blanks after the entries", body + "  \t \n", VLIBC_ERR_CHECKSUM},
        {"empty line after the trailer", body + trailer + "\n", 0},
        {"anything after the trailer", body + trailer + "garbage\n", 0},
        {"blanks between # and the word", body + "#  \tVexacksum " + sizes + " " + positions + " " + sums + "\n", 0},
        {"trailer word in another case", body + "#VEXACKSUM " + sizes + " " + positions + " " + sums + "\n",
         VLIBC_ERR_CHECKSUM},
        {"totals in another order", body + "#Vexacksum " + positions + " " + sizes + " " + sums + "\n",
         VLIBC_ERR_CHECKSUM},
        {"sizes total one off", body + "#Vexacksum " + std::to_string(std::stoll(sizes) + 1) + " " + positions + " " +
                                    sums + "\n",
         VLIBC_ERR_CHECKSUM},
        {"sums total one off", body + "#Vexacksum " + sizes + " " + positions + " " +
                                   std::to_string(std::stoll(sums) + 1) + "\n",
         VLIBC_ERR_CHECKSUM},
        {"trailer missing a total", body + "#Vexacksum " + sizes + " " + positions + "\n", VLIBC_ERR_CHECKSUM},
        {"blanks, tabs and extra words",
         " \t" + good[0].crc + "\t" + good[0].size + "  " + good[0].path + "\t\t" + std::to_string(good[0].position) +
             " " + std::to_string(good[0].sum) + " extra words\n",
         0},
        {"four words", good[0].crc + " " + good[0].size + " " + good[0].path + " " + std::to_string(good[0].position) +
                           "\n",
         VLIBC_ERR_CHECKSUM},
        {"wrong crc", with([](auto &l) { l.crc = std::to_string(std::stoull(l.crc) ^ 1); }), VLIBC_ERR_CHECKSUM},
        {"size with a leading zero", with([](auto &l) { l.size = "0" + l.size; }), VLIBC_ERR_CHECKSUM},
        {"wrong size", with([](auto &l) { l.size = std::to_string(std::stoll(l.size) + 1); }), VLIBC_ERR_CHECKSUM},
        {"wrong sum", with([](auto &l) { l.sum += 1; }), VLIBC_ERR_CHECKSUM},
        {"position below the size", with([](auto &l) { l.position = std::stoll(l.size) - 1; }),
         VLIBC_ERR_SAMPLE_POSITION},
        {"negative position", with([](auto &l) { l.position = -1; }), VLIBC_ERR_SAMPLE_POSITION},
        {"position wrapping past 32 bits", with([](auto &l) { l.position += 0x100000000LL; }), VLIBC_ERR_SHORT_READ},
        {"missing file", with([](auto &l) { l.path = "nothing-here"; }), VLIBC_ERR_STAT},
        {"directory as an entry", with([](auto &l) { l.path = "sub"; }), VLIBC_ERR_SYSCALL},
    };
    // Position rows: zImage has 1000 bytes, so position 999 means offset -1, a sample-position
    // error; adding 2^32 puts the offset past the end, a short read.
    for (const Row &row : rows) {
        WriteList(row.list);
        EXPECT_EQ(Verify(), row.expected) << row.name;
    }
}

TEST_F(CksumListCheck, KindsOfFiles)
{
    // makedev(1, 3) gives the null device's numbers, so this entry is a character device.
    ASSERT_EQ(mknod((m_dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    ASSERT_EQ(mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    WriteAll(m_dir / "empty", "");
    fs::create_symlink("target-1234", m_dir / "link");
    // A device, a fifo, an empty file, a dangling link and a regular file together pass the strict
    // check with their trailer.
    const auto lines = Lines({"null", "fifo", "empty", "link", "zImage"});
    WriteList(Join(lines) + vxt::CksumTrailer(lines));
    EXPECT_EQ(Strict(), 0);

    // In "0 11 link 14 3" the size is the 11 characters of target-1234 and 14 is offset 3 plus
    // that size; a link's sum is its offset and its crc 0, so sum 4 or the target's crc fail;
    // devices and fifos accept any position but each kind has its own fixed sum.
    struct Row {
        const char *name;
        std::string line;
        int expected;
    } rows[] = {
        {"character device, any position", "0 0 null 77 1814\n", 0},
        {"character device, sum of a fifo", "0 0 null 77 1824\n", VLIBC_ERR_CHECKSUM},
        {"fifo", "0 0 fifo 5 1824\n", 0},
        {"empty file", lines[2].crc + " 0 empty 999 2767\n", 0},
        {"empty file with crc 0", "0 0 empty 999 2767\n", lines[2].crc == "0" ? 0 : VLIBC_ERR_CHECKSUM},
        {"symbolic link", "0 11 link 14 3\n", 0},
        {"symbolic link, sum not the offset", "0 11 link 14 4\n", VLIBC_ERR_CHECKSUM},
        {"symbolic link with its target's crc", lines[4].crc + " 11 link 14 3\n", VLIBC_ERR_CHECKSUM},
        // A position beyond 32 bits is sampled at its full value; the totals read it as the
        // largest 32-bit value.
        {"symbolic link, position past 32 bits", "0 11 link 99999999999 99999999988\n", 0},
        {"symbolic link, position past 32 bits cut", "0 11 link 99999999999 2147483636\n", VLIBC_ERR_CHECKSUM},
        {"character device, position past 32 bits in the totals",
         "0 0 null 99999999999 1814\n#Vexacksum 0 2147483647 1814\n", 0},
    };
    // 2147483636 is 2147483647 minus 11, the sum a position clipped to 32 bits would give, and it
    // fails; the last row's own trailer carries the clipped 2147483647 as its positions total.
    for (const Row &row : rows) {
        WriteList(row.line);
        EXPECT_EQ(Verify(), row.expected) << row.name;
    }
}

// The crc is what catches a change that keeps the size and the sampled bytes.
TEST_F(CksumListCheck, ChangeOutsideTheSampleIsCaught)
{
    const auto lines = GoodLines();
    WriteList(Join(lines));
    ASSERT_EQ(Verify(), 0);

    const vxt::CksumLine &line = lines[0];
    // A stored position is the sample's offset plus the size, so this recovers where the sampled
    // bytes start.
    const long long offset = line.position - std::stoll(line.size);
    std::string content = ReadAll(m_dir / line.path);
    // In 1000 bytes a sample at 500 or later leaves byte 0 outside it and an earlier one leaves
    // byte 999 outside it; flipping the low bit keeps the size, so only the crc can differ.
    const size_t changed = offset >= 500 ? 0 : content.size() - 1;
    content[changed] = static_cast<char>(content[changed] ^ 0x01);
    WriteAll(m_dir / line.path, content);
    EXPECT_EQ(Verify(), VLIBC_ERR_CHECKSUM);
}

// A file of 2 GiB or more (a root archive) is sampled at its full size and position, beyond
// the 32-bit range; the trailer's totals stay sums of 32-bit values.
TEST_F(CksumListCheck, FileOfTwoGibibytesOrMoreIsSampledAtItsFullPosition)
{
    // 3221225472 bytes; truncate makes it sparse, so only the four bytes written at the offset are
    // not zero.
    const long long size = 3LL << 30;
    const long long offset = 1500000001LL;  // position beyond even the unsigned 32-bit range
    const fs::path big = m_dir / "big";
    WriteAll(big, "");
    ASSERT_EQ(truncate(big.c_str(), size), 0);
    {
        std::fstream out(big, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(offset);
        out.write("\x11\x22\x33\x44", 4);
        ASSERT_TRUE(out.flush());
    }
    // The stand-in would read all of it; the program's answer matters only as text.
    const fs::path script = m_dir / "cksum.override";
    // Answers like cksum with crc 4242, the size and its third argument, without reading the 3
    // GiB.
    WriteAll(script, "#!/bin/sh\necho \"4242 " + std::to_string(size) + " $3\"\n");
    fs::permissions(script, fs::perms::owner_all);
    ASSERT_EQ(mount(script.c_str(), "/usr/bin/cksum", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    struct Unbind {
        ~Unbind() { umount2("/usr/bin/cksum", 0); }
    } unbind;

    // 1500000001 + 3221225472 = 4721225473, above 2^32 = 4294967296.
    const std::string position = std::to_string(offset + size);
    // 0x11 + 0x22 + 0x33 + 0x44 = 170.
    const std::string sum = std::to_string(0x11 + 0x22 + 0x33 + 0x44);
    const std::string line = "4242 " + std::to_string(size) + " big " + position + " " + sum + "\n";
    const std::string positionsTotal = std::to_string(INT32_MAX);  // word 4 read into 32 bits
    // 3221225472 as a signed 32-bit value is -1073741824.
    const std::string sizesTotal = std::to_string(static_cast<int32_t>(static_cast<uint32_t>(size)));
    struct Row {
        const char *name;
        std::string list;
        int expected;
    } rows[] = {
        {"full size and position", line, 0},
        {"with its trailer", line + "#Vexacksum " + sizesTotal + " " + positionsTotal + " " + sum + "\n", 0},
        {"trailer with the position wrapped", line + "#Vexacksum " + sizesTotal + " " +
                                                   std::to_string(static_cast<int32_t>(offset + size)) + " " + sum + "\n",
         VLIBC_ERR_CHECKSUM},
        {"position cut to 32 bits", "4242 " + std::to_string(size) + " big 2147483647 " + sum + "\n",
         VLIBC_ERR_SAMPLE_POSITION},
        {"size cut to 32 bits", "4242 2147483647 big " + position + " " + sum + "\n", VLIBC_ERR_CHECKSUM},
        {"sample one byte further", "4242 " + std::to_string(size) + " big " + std::to_string(offset + size + 1) +
                                        " " + sum + "\n",
         VLIBC_ERR_CHECKSUM},
    };
    // A position wrapped to 32 bits, 426258177, fails against the clipped total; 2147483647 lies
    // below the size, a sample-position error; one byte further the window holds 0x22, 0x33, 0x44
    // and a zero, sum 153, not 170.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WriteList(row.list);
        EXPECT_EQ(Verify(), row.expected);
    }
}

// A path cut to fit its buffer would verify another file: here one that matches.
TEST_F(CksumListCheck, PathTooLongForItsBufferIsMalformed)
{
    // With the joining slash, m_dir plus this path is 255 characters.
    const size_t room = 255 - m_dir.string().size() - 1;  // longest relative path that fits
    const std::string fits(room, 'f');
    WriteAll(m_dir / fits, vxt::PatternBytes(300, 3));
    vxt::CksumLine line = vxt::CksumLineMake(m_dir, fits);
    WriteList(line.Text());
    EXPECT_EQ(Verify(), 0) << "longest path that fits";

    // The X path names no file, yet the result is a checksum error rather than a stat error: the
    // over-long entry is malformed, while cutting it back would reach the matching file.
    line.path = fits + "X";
    WriteList(line.Text());
    EXPECT_EQ(Verify(), VLIBC_ERR_CHECKSUM) << "one character more";
}

TEST_F(CksumListCheck, ListPathTooLongIsNotOpened)
{
    // A directory whose list path is one character too long; the cut path names a good list.
    fs::path deep = m_dir;
    // Adds 20-character components until the directory has at least 200 characters.
    while (deep.string().size() < 200)
        deep /= std::string(20, 'd');
    // "/checksum.vexa" has 14 characters, so want is 242.
    const size_t want = 256 - std::string("/checksum.vexa").size();  // directory length that is one too long
    ASSERT_LT(deep.string().size(), want);
    // The joining slash counts too, so this component brings the directory to exactly 242; the
    // assert above keeps the subtraction from wrapping.
    deep /= std::string(want - deep.string().size() - 1, 'e');
    // The list path is 256 characters; cut to 255 it names checksum.vex, a good list, so only
    // refusing to open gives VLIBC_ERR_OPEN.
    ASSERT_EQ(deep.string().size() + 1 + std::string("checksum.vexa").size(), 256u);
    fs::create_directories(deep);
    WriteAll(deep / "file", vxt::PatternBytes(64, 4));
    const vxt::CksumLine line = vxt::CksumLineMake(deep, "file");
    WriteAll(deep / "checksum.vexa", line.Text());
    WriteAll(deep / "checksum.vex", line.Text());
    EXPECT_EQ(VLIBCCksumListVerify(deep.c_str()), VLIBC_ERR_OPEN);
}

TEST_F(CksumListCheck, OpeningAndReadingTheList)
{
    // A missing list or a directory in its place cannot be opened; a null or empty directory
    // argument gets its own code.
    EXPECT_EQ(Verify(), VLIBC_ERR_OPEN) << "no list";
    fs::create_directory(m_dir / "checksum.vexa");
    EXPECT_EQ(Verify(), VLIBC_ERR_OPEN) << "list is a directory";
    EXPECT_EQ(VLIBCCksumListVerify(nullptr), VLIBC_ERR_NO_DIRECTORY_ARG);
    EXPECT_EQ(VLIBCCksumListVerify(""), VLIBC_ERR_NO_DIRECTORY_ARG);
}

// The list comes from a patch or a caller's root: a FIFO at its name is refused at once, with
// a line naming it, instead of holding the check. The alarm ends the program should a
// regression block.
TEST_F(CksumListCheck, ListThatIsNoRegularFileIsRefused)
{
    // Should the open block, SIGALRM's default action ends the program instead of hanging it;
    // alarm(0) cancels it once the checks returned.
    alarm(60);
    ASSERT_EQ(mkfifo((m_dir / "checksum.vexa").c_str(), 0600), 0);
    EXPECT_EQ(Verify(), VLIBC_ERR_OPEN);
    EXPECT_EQ(Strict(), VLIBC_ERR_OPEN);
    fs::remove(m_dir / "checksum.vexa");
    // The link reaches /dev/zero, a character device, and is refused like the FIFO.
    fs::create_symlink("/dev/zero", m_dir / "checksum.vexa");
    EXPECT_EQ(Verify(), VLIBC_ERR_OPEN);
    alarm(0);
    // One logged line per refusal: FIFO lenient, FIFO strict and the link make three; m_dir is
    // unique, so other tests' lines cannot match.
    const std::string refused = "refused to read " + (m_dir / "checksum.vexa").string();
    int logged = 0;
    for (const std::string &line : vxt::SandboxSyslogLines())
        logged += line.find(refused) != std::string::npos;
    EXPECT_EQ(logged, 3);
}

// A list vouches only for files of its own directory: an entry that names a file elsewhere is
// a mismatch with a line naming the entry, even when the file it reaches matches.
TEST_F(CksumListCheck, EntriesOutsideTheListsDirectoryAreMismatches)
{
    // A sibling of m_dir holding a file that a matching entry could reach.
    const fs::path outside = m_dir.string() + "-outside";
    fs::create_directories(outside);
    WriteAll(outside / "victim", vxt::PatternBytes(300, 9));
    // elsewhere leads out of the directory, same back into its own sub, so links that leave are
    // told from links that stay.
    fs::create_symlink(outside, m_dir / "elsewhere");
    fs::create_symlink(m_dir / "sub", m_dir / "same");
    const std::string sibling = "../" + outside.filename().string() + "/victim";
    struct Row {
        const char *name;
        std::string path;
        bool outside;
    } rows[] = {
        {"absolute path", (outside / "victim").string(), true},
        {"absolute path into the directory", (m_dir / "zImage").string(), true},
        {"'..' to a sibling directory", sibling, true},
        {"'..' that comes back inside", "sub/../zImage", true},
        {"directory linked to elsewhere", "elsewhere/victim", true},
        {"'./' prefix", "./zImage", false},
        {"directory linked inside", "same/rd.bin", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        vxt::CksumLine line = vxt::CksumLineMake(m_dir, row.path);
        // Crc, size and sample come from the file the path reaches and the path is written as the
        // row gives it, so only its form can fail the entry.
        line.path = row.path;
        WriteList(line.Text());
        // Only lines written during this Verify are searched.
        const size_t before = vxt::SandboxSyslogLines().size();
        EXPECT_EQ(Verify(), row.outside ? VLIBC_ERR_CHECKSUM : 0);
        const auto lines = vxt::SandboxSyslogLines();
        bool named = false;
        for (size_t i = before; i < lines.size(); ++i)
            named = named || (lines[i].find("entry [" + row.path + "]") != std::string::npos &&
                              lines[i].find("outside the list's directory") != std::string::npos);
        // Absolute paths, even into the directory, and any '..', even one coming back, are
        // outside; './' and a link that stays inside are not.
        EXPECT_EQ(named, row.outside);
    }
    // The sibling is not under m_dir, so TearDown would not remove it.
    fs::remove_all(outside);
}

// The program's output goes to a private file that is gone afterwards; a link
// planted at the old fixed name is never written through.
TEST_F(CksumListCheck, TemporaryIsPrivateAndRemoved)
{
    // Writing through the link planted at /tmp/cksum.tmp would change this content.
    WriteAll(m_dir / "victim", "keep me\n");
    std::error_code ec;
    // The error_code form ignores a missing file, clearing leftovers without failing.
    fs::remove("/tmp/cksum.tmp", ec);
    fs::create_symlink(m_dir / "victim", "/tmp/cksum.tmp");
    // Taken after planting, so only names already present are expected afterwards.
    const std::set<std::string> before = CksumTemporaries();

    auto lines = GoodLines();
    WriteList(Join(lines));
    EXPECT_EQ(Verify(), 0) << "verified";
    // Crc 1 makes the second entry mismatch, so the temporary must go on the failing path too.
    lines[1].crc = "1";
    WriteList(Join(lines));
    EXPECT_EQ(Verify(), VLIBC_ERR_CHECKSUM) << "mismatch";
    EXPECT_EQ(ReadAll(m_dir / "victim"), "keep me\n");
    EXPECT_EQ(CksumTemporaries(), before);
    fs::remove("/tmp/cksum.tmp");
}

// Reads the first line of /tmp/cksum.tmp and compares its first two words with crc and size as
// text: leading blanks are skipped, later words ignored, and "06" is not "6".
TEST(CksumOutputCompare, FirstLineOfTheOutputFile)
{
    struct Row {
        const char *name;
        const char *content;  // nullptr: no file
        const char *crc;
        const char *size;
        int expected;
    } rows[] = {
        {"equal", "3015617425 6 /a/file\n", "3015617425", "6", 0},
        {"blanks and tabs first", " \t3015617425\t6\n", "3015617425", "6", 0},
        {"two words only, no line feed", "3015617425 6", "3015617425", "6", 0},
        {"other crc", "3015617425 6 f\n", "3015617426", "6", VLIBC_ERR_CHECKSUM},
        {"other size", "3015617425 6 f\n", "3015617425", "06", VLIBC_ERR_CHECKSUM},
        {"only the first line counts", "1 2 f\n3015617425 6 f\n", "3015617425", "6", VLIBC_ERR_CHECKSUM},
        {"one word", "3015617425\n", "3015617425", "6", VLIBC_ERR_CHECKSUM},
        {"empty file", "", "0", "0", VLIBC_ERR_CHECKSUM},
        {"empty line", "\n", "0", "0", VLIBC_ERR_CHECKSUM},
        {"line of blanks", "   \n", "0", "0", VLIBC_ERR_CHECKSUM},
        {"no file", nullptr, "0", "0", VLIBC_ERR_OPEN},
        // Anyone may leave a file at the fixed name in /tmp: only the caller's own is read.
        {"equal, in another user's file", "3015617425 6 /a/file\n", "3015617425", "6", VLIBC_ERR_OPEN},
    };
    // Writing in /tmp and the lchown below rely on the sandbox.
    ASSERT_TRUE(vxt::InSandbox());
    for (const Row &row : rows) {
        std::error_code ec;
        fs::remove("/tmp/cksum.tmp", ec);
        if (row.content)
            WriteAll("/tmp/cksum.tmp", row.content);
        if (std::string_view(row.name).ends_with("another user's file")) {
            // Owned by uid 1000, the file is another user's; the compare refuses to open it though
            // its content matches.
            ASSERT_EQ(lchown("/tmp/cksum.tmp", 1000, 1000), 0);
        }
        EXPECT_EQ(VLIBCCksumOutputCompare(row.crc, row.size), row.expected) << row.name;
    }
    std::error_code ec;
    fs::remove("/tmp/cksum.tmp", ec);
}
