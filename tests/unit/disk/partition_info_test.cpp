// The partition query against a fake /sbin/sfdisk that prints a chosen report line and
// records the arguments it was given.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "disk/disk.h"
#include "tests/support/private_root_tools.h"

namespace {

namespace fs = std::filesystem;

// Files the fake tool reads and writes; both live under /tmp, the one directory each root here is
// given.
constexpr const char *kReport = "/tmp/sfdisk.report";
constexpr const char *kArgs = "/tmp/sfdisk.args";

// Prints the report file as it is and writes one argument per line.
void InstallFakeSfdisk() {
    fs::create_directories("/sbin");
    // The script needs /bin/sh and /bin/cat inside the root; "$@" prints each argument on its own
    // line, so the way the arguments were split can be read back exactly.
    std::ofstream(VELA_SFDISK_PATH) << "#!/bin/sh\n"
                                       "printf '%s\\n' \"$@\" > "
                                    << kArgs
                                    << "\n"
                                       "exec /bin/cat "
                                    << kReport << "\n";
    // Without execute permission the tool could not be run; owner_all gives read, write and
    // execute to the owner only.
    fs::permissions(VELA_SFDISK_PATH, fs::perms::owner_all);
}

std::string ReadFile(const char *path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Sentinel both outputs start with, so a failed call can be shown to have left them unchanged.
constexpr uint64_t kUnset = 0xDEADBEEF;

struct ReportCase {
    const char *name;
    const char *report;
    int64_t result;
    uint64_t start;  // kUnset: left as it was
    uint64_t type;
};

class PartitionReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(PartitionReportTest, ParsesTheFirstLine) {
    const ReportCase c = GetParam();
    EXPECT_TRUE(testsupport::RunInPrivateRootWithTools({"tmp"}, [&c] {
        InstallFakeSfdisk();
        std::ofstream(kReport) << c.report;
        uint64_t start = kUnset;
        uint64_t type = kUnset;
        // The line is split on blanks or tabs: the second word is the start, the fourth is the
        // returned size, and the fifth is the type read as hex, so "fd" gives 0xfd; lines with
        // fewer than six words fail.
        EXPECT_EQ(VELADiskPartitionInfoGet(1, "sda", &start, &type), c.result);
        EXPECT_EQ(start, c.start);
        EXPECT_EQ(type, c.type);
    }));
}

// Reading the rows: a size past 32 bits, such as 7814035120, must come through intact; a trailing
// blank does not count as a sixth word; lines after the first are ignored; and a line that is not
// a partition row fails.
INSTANTIATE_TEST_SUITE_P(
    Reports, PartitionReportTest,
    ::testing::Values(
        ReportCase{"RaidPartition", "/dev/sda1 2048 4982527 4980480 fd Linux raid autodetect\n",
                   4980480, 2048, 0xfd},
        ReportCase{"Tabs", "/dev/sda3\t1333332\t9999999\t8666668\t83\tLinux\n", 8666668, 1333332,
                   0x83},
        ReportCase{"AlignedColumns", "/dev/sda2    4982528   9176831    4194304  82  Linux swap\n",
                   4194304, 4982528, 0x82},
        ReportCase{"SixtyFourBit", "/dev/sdb1 2048 7814037167 7814035120 ee GPT\n", 7814035120,
                   2048, 0xee},
        ReportCase{"OnlyFirstLineCounts",
                   "/dev/sda1 63 530144 530082 83 Linux\n/dev/sda2 1 2 3 82 swap\n", 530082, 63,
                   0x83},
        ReportCase{"FiveWords", "/dev/sda1 2048 4982527 4980480 fd\n", -1, kUnset, kUnset},
        ReportCase{"FiveWordsTrailingBlank", "/dev/sda1 2048 4982527 4980480 fd \n", -1, kUnset,
                   kUnset},
        ReportCase{"FourWords", "/dev/sda1 2048 4982527 4980480\n", -1, kUnset, kUnset},
        ReportCase{"NoOutput", "", -1, kUnset, kUnset},
        ReportCase{"NotAReportLine", "Disk /dev/sda: 121601 cylinders, 255 heads, 63 sectors\n", -1,
                   kUnset, kUnset}),
    [](const ::testing::TestParamInfo<ReportCase> &param) {
        return std::string(param.param.name);
    });

TEST(PartitionInfo, DiskNameWithOrWithoutDevGivesTheSameCommand) {
    EXPECT_TRUE(testsupport::RunInPrivateRootWithTools({"tmp"}, [] {
        InstallFakeSfdisk();
        std::ofstream(kReport) << "/dev/sda3 1333332 9999999 8666668 83 Linux\n";
        for (const char *disk : {"sda", "/dev/sda"}) {
            uint64_t start = 0;
            uint64_t type = 0;
            fs::remove(kArgs);
            EXPECT_EQ(VELADiskPartitionInfoGet(3, disk, &start, &type), 8666668) << disk;
            // Both spellings of the disk give the same four arguments: list, sectors as the unit,
            // the partition number after -N, and the /dev path.
            EXPECT_EQ(ReadFile(kArgs), "-l\n-uS\n-N3\n/dev/sda\n") << disk;
        }
    }));
}

TEST(PartitionInfo, DiskNameIsOneArgumentNotShellText) {
    EXPECT_TRUE(testsupport::RunInPrivateRootWithTools({"tmp"}, [] {
        InstallFakeSfdisk();
        std::ofstream(kReport) << "";
        uint64_t start = 0;
        uint64_t type = 0;
        // The whole name, semicolon included, must arrive as one argument after /dev/; if it
        // reached a shell, /tmp/owned would be created.
        EXPECT_EQ(VELADiskPartitionInfoGet(12, "sda; touch /tmp/owned", &start, &type), -1);
        EXPECT_EQ(ReadFile(kArgs), "-l\n-uS\n-N12\n/dev/sda; touch /tmp/owned\n");
        EXPECT_FALSE(fs::exists("/tmp/owned"));
    }));
}

TEST(PartitionInfo, BadArgumentsDoNotRunTheTool) {
    EXPECT_TRUE(testsupport::RunInPrivateRootWithTools({"tmp"}, [] {
        InstallFakeSfdisk();
        std::ofstream(kReport) << "/dev/sda1 2048 4982527 4980480 fd Linux\n";
        uint64_t start = kUnset;
        uint64_t type = kUnset;
        // A partition number of zero or less and each null pointer are rejected before the tool
        // runs, as the absent argument file shows, and both outputs keep their sentinel.
        EXPECT_EQ(VELADiskPartitionInfoGet(0, "sda", &start, &type), -1);
        EXPECT_EQ(VELADiskPartitionInfoGet(-1, "sda", &start, &type), -1);
        EXPECT_EQ(VELADiskPartitionInfoGet(1, nullptr, &start, &type), -1);
        EXPECT_EQ(VELADiskPartitionInfoGet(1, "sda", nullptr, &type), -1);
        EXPECT_EQ(VELADiskPartitionInfoGet(1, "sda", &start, nullptr), -1);
        EXPECT_FALSE(fs::exists(kArgs));
        EXPECT_EQ(start, kUnset);
        EXPECT_EQ(type, kUnset);
    }));
}

TEST(PartitionInfo, MissingToolFails) {
    EXPECT_TRUE(testsupport::RunInPrivateRootWithTools({"tmp"}, [] {
        uint64_t start = kUnset;
        uint64_t type = kUnset;
        // With no tool installed the call fails and leaves start untouched.
        EXPECT_EQ(VELADiskPartitionInfoGet(1, "sda", &start, &type), -1);
        EXPECT_EQ(start, kUnset);
    }));
}

}  // namespace
