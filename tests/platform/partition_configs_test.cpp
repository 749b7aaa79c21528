// One partition of a disk as the appliance's "/sbin/sfdisk" lists it (a stand-in that
// answers from files of the test and records its calls).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "vexa/disk.h"
#include "vxtesting/appliance.h"
#include "vxtesting/rerun_inside.h"
#include "vxtesting/sfdisk_standin.h"

namespace {

// Prepares the appliance before the test body runs there. It installs the answering program at
// /sbin/sfdisk and makes the directory that holds its answer files, its exit status and its call
// record.
void InstallSfdisk(vxt::Appliance &app)
{
    app.InstallProgram(VXT_SFDISK_STANDIN, "/sbin/sfdisk");
    app.MakeDir(vxt::kSfdiskStandinDir);
}

// Every answer, exit-status and call-record file sits directly in that one directory, e.g. "sda-1"
// for partition 1 of sda.
std::string StandinFile(const std::string &name)
{
    return std::string(vxt::kSfdiskStandinDir) + "/" + name;
}

void WriteStandinFile(const std::string &name, const std::string &content)
{
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the next call runs the program. Binary mode keeps the content byte for byte, including a
    // missing final line end.
    std::ofstream(StandinFile(name), std::ios::binary) << content;
}

// The calls recorded so far, and a fresh record for the next case.
std::string TakeCalls()
{
    // When the program was never called, the file is absent and the result is "", which the
    // bad-argument test relies on.
    std::ifstream in(StandinFile("calls"));
    std::stringstream text;
    text << in.rdbuf();
    // Removing the record makes each case see only its own call instead of an ever-growing list.
    std::filesystem::remove(StandinFile("calls"));
    return text.str();
}

struct AnswerCase {
    const char *name;
    int partition;
    const char *disk;
    // One entry of the table: what the program prints and returns for a partition, and what
    // RCPartitionConfigs must give back for it.
    std::optional<std::string> answer;  // nullopt: the stand-in fails without output
    int exitStatus;
    // On success this is the row's sector count, e.g. 4980480; it is -1 for every rejected answer.
    int64_t result;
    uint64_t start;  // checked when result is not -1
    uint32_t id;
};

// The rejected cases cover: a row cut short; a header or other first line; a sector count or
// hexadecimal id too large for the output types; empty output; and no answer file at all.
const AnswerCase kAnswers[] = {
    {"SystemPartition", 1, "/dev/sda", vxt::SfdiskRow("/dev/sda1", 2048, 4980480, "fd", "Linux raid autodetect"), 0,
     4980480, 2048, 0xfd},
    {"ThirdPartitionByBareName", 3, "sda", vxt::SfdiskRow("/dev/sda3", 9176832, 1, "83", "Linux"), 0, 1, 9176832, 0x83},
    {"AboveFourGiBOfSectors", 3, "sda", vxt::SfdiskRow("/dev/sda3", 9176832, 7800000000ull, "83", "Linux"), 0,
     7800000000ll, 9176832, 0x83},
    {"LeadingBlankShiftsFields", 1, "sda", std::string("   2048   4982527    4980480  fd  Linux\n"), 0, 4980480, 2048,
     0xfd},
    {"TabsSeparate", 1, "sda", std::string("/dev/sda1\t2048\t4982527\t4980480\tfd\tLinux\n"), 0, 4980480, 2048, 0xfd},
    // The exit status is not looked at once a row came.
    {"RowThenFailure", 1, "sda", vxt::SfdiskRow("/dev/sda1", 2048, 4980480, "fd", "Linux"), 1, 4980480, 2048, 0xfd},
    {"OnlyFiveFields", 1, "sda", std::string("/dev/sda1 2048 4982527 4980480 fd\n"), 0, -1, 0, 0},
    {"OnlyFiveFieldsNoLineEnd", 1, "sda", std::string("/dev/sda1 2048 4982527 4980480 fd"), 0, -1, 0, 0},
    {"TooFewFields", 1, "sda", std::string("/dev/sda1 2048\n"), 0, -1, 0, 0},
    {"HeaderLine", 1, "sda", std::string("   Device Boot    Start       End   #sectors  Id  System\n"), 0, -1, 0, 0},
    {"OtherFirstLine", 1, "sda",
     std::string("Disk /dev/sda: 20 GiB, 21474836480 bytes, 41943040 sectors\n") +
         vxt::SfdiskRow("/dev/sda1", 2048, 4980480, "fd", "Linux"),
     0, -1, 0, 0},
    {"SectorsOutOfRange", 1, "sda", std::string("/dev/sda1 2048 1 99999999999999999999 fd Linux\n"), 0, -1, 0, 0},
    {"IdOutOfRange", 1, "sda", std::string("/dev/sda1 2048 4982527 4980480 1fffffffff Linux\n"), 0, -1, 0, 0},
    {"NoOutput", 1, "sda", std::string(), 0, -1, 0, 0},
    {"ProgramFails", 1, "sda", std::nullopt, 0, -1, 0, 0},
};

TEST(PartitionConfigs, AnswersOfThePartitionTableProgram)
{
    if (vxt::RerunInsideAppliance(InstallSfdisk)) return;

    for (const AnswerCase &c : kAnswers) {
        // The answer file is keyed by the bare disk name, so "/dev/sda" and "sda" both read
        // "sda-1"; c.disk + 5 skips the five characters of "/dev/".
        const std::string disk = std::string(c.disk).starts_with("/dev/") ? c.disk + 5 : c.disk;
        const std::string answerFile = disk + "-" + std::to_string(c.partition);
        // Removing the file first means the nullopt case finds nothing left over from an earlier
        // case.
        std::filesystem::remove(StandinFile(answerFile));
        if (c.answer) WriteStandinFile(answerFile, *c.answer);
        WriteStandinFile("exit-status", std::to_string(c.exitStatus));

        // 77 is preset in both outputs so a failed call can be shown to have left them untouched.
        uint64_t start = 77;
        uint32_t id = 77;
        EXPECT_EQ(RCPartitionConfigs(c.partition, c.disk, &start, &id), c.result) << c.name;
        if (c.result != -1) {
            EXPECT_EQ(start, c.start) << c.name;
            EXPECT_EQ(id, c.id) << c.name;
        } else {
            EXPECT_EQ(start, 77u) << c.name << ": output written on failure";
            EXPECT_EQ(id, 77u) << c.name << ": output written on failure";
        }
        // The disk is always passed with "/dev/" in front, however it was given, e.g. partition 3
        // of "sda" gives "-l -uS -N3 /dev/sda".
        EXPECT_EQ(TakeCalls(), "-l -uS -N" + std::to_string(c.partition) + " /dev/" + disk + "\n") << c.name;
    }
}

TEST(PartitionConfigs, BadArgumentsDoNotRunTheProgram)
{
    if (vxt::RerunInsideAppliance(InstallSfdisk)) return;
    // A valid answer is on hand, so an empty call record can only mean the arguments were refused
    // before the program ran.
    WriteStandinFile("sda-1", vxt::SfdiskRow("/dev/sda1", 2048, 4980480, "fd", "Linux"));

    uint64_t start = 0;
    uint32_t id = 0;
    // Sixty characters, so "/dev/" plus the name makes sixty-five.
    const std::string longDisk(60, 'd');
    const struct {
        const char *name;
        int partition;
        const char *disk;
        uint64_t *start;
        uint32_t *id;
    } cases[] = {
        {"PartitionZero", 0, "sda", &start, &id},
        {"PartitionNegative", -1, "sda", &start, &id},
        {"NullDisk", 1, nullptr, &start, &id},
        {"NullStart", 1, "sda", nullptr, &id},
        {"NullId", 1, "sda", &start, nullptr},
        // "/dev/" and the name do not fit the argument: never ask about a cut name.
        {"DiskNameTooLong", 1, longDisk.c_str(), &start, &id},
    };
    for (const auto &c : cases) {
        // Every case returns -1 and leaves the call record empty, so none of them reached the
        // program.
        EXPECT_EQ(RCPartitionConfigs(c.partition, c.disk, c.start, c.id), -1) << c.name;
        EXPECT_EQ(TakeCalls(), "") << c.name;
    }
}

}  // namespace
