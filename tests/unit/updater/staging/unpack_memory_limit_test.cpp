/*
 * Tests the memory limit used while unpacking: UPDTUnpackMemoryLimitFor turns a MemAvailable
 * figure in KiB into a byte limit, and UPDTUnpackMemoryLimit reads that figure from a
 * meminfo-style file at the given path. The policy is a quarter of available memory, availableKiB
 * × 1024 / 4 = availableKiB × 256 bytes, never below UPDT_UNPACK_MEMORY_FLOOR and saturating at
 * INT64_MAX. The reader returns the floor for any file, line or number it cannot use.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/test_files.h"
#include "updater/staging/staging.h"

namespace {

constexpr int64_t kFloor = UPDT_UNPACK_MEMORY_FLOOR;
// The floor is pinned because the expected values in the tables are worked out from 32 MiB.
static_assert(kFloor == 32 * 1024 * 1024);

struct LimitCase {
    const char *name;
    int64_t availableKiB;
    int64_t expected;
};

class UnpackMemoryLimitFor : public testing::TestWithParam<LimitCase> {};

TEST_P(UnpackMemoryLimitFor, AQuarterOfMemAvailableNeverBelowTheFloor) {
    const LimitCase &c = GetParam();
    EXPECT_EQ(UPDTUnpackMemoryLimitFor(c.availableKiB), c.expected);
}

// Worked values: (128 × 1024 + 1) × 256 is the floor plus 256 bytes; 1000001 × 256 = 256000256;
// 256 MiB available gives 64 MiB. Zero, negative and the lowest inputs all give the floor.
INSTANTIATE_TEST_SUITE_P(
    Table, UnpackMemoryLimitFor,
    testing::Values(
        LimitCase{.name = "none", .availableKiB = 0, .expected = kFloor},
        LimitCase{.name = "negative", .availableKiB = -1, .expected = kFloor},
        LimitCase{.name = "lowest", .availableKiB = INT64_MIN, .expected = kFloor},
        // 128 MiB available is exactly the floor's fourfold.
        LimitCase{.name = "below_the_floor", .availableKiB = 128 * 1024 - 1, .expected = kFloor},
        LimitCase{.name = "at_the_floor", .availableKiB = 128 * 1024, .expected = kFloor},
        LimitCase{
            .name = "above_the_floor", .availableKiB = 128 * 1024 + 1, .expected = kFloor + 256},
        LimitCase{.name = "256_mib", .availableKiB = 256 * 1024, .expected = 64 << 20},
        LimitCase{.name = "odd_kib", .availableKiB = 1000001, .expected = 256000256},
        LimitCase{.name = "1_tib", .availableKiB = int64_t{1} << 30, .expected = int64_t{1} << 38},
        // The largest that still fits, and beyond it the cap saturates instead of wrapping.
        LimitCase{.name = "largest_exact",
                  .availableKiB = INT64_MAX / 256,
                  .expected = (INT64_MAX / 256) * 256},
        LimitCase{.name = "overflow", .availableKiB = INT64_MAX / 256 + 1, .expected = INT64_MAX},
        LimitCase{.name = "highest", .availableKiB = INT64_MAX, .expected = INT64_MAX}),
    [](const testing::TestParamInfo<LimitCase> &param) { return param.param.name; });

struct MeminfoCase {
    const char *name;
    std::string content;
    int64_t expected;
};

class UnpackMemoryLimitRead : public testing::TestWithParam<MeminfoCase> {};

TEST_P(UnpackMemoryLimitRead, TakesTheMemAvailableLineOrTheFloor) {
    const MeminfoCase &c = GetParam();
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/meminfo";
    testsupport::WriteFile(path, c.content);
    // The reader takes the file path as a parameter, so each case writes its own file.
    EXPECT_EQ(UPDTUnpackMemoryLimit(path.c_str()), c.expected);
}

const std::string kHead = "MemTotal:        1013824 kB\nMemFree:          120000 kB\n";
const std::string kTail = "Buffers:           82572 kB\nCached:          1312296 kB\n";

// usual: 262144 × 256 = 64 MiB; last_line shows that a tab separator and a final line with nothing
// after it are accepted; small_machine: 40000 × 256 = 10240000, below the floor.
INSTANTIATE_TEST_SUITE_P(
    Table, UnpackMemoryLimitRead,
    testing::Values(
        MeminfoCase{"usual", kHead + "MemAvailable:     262144 kB\n" + kTail, 64 << 20},
        MeminfoCase{"last_line", kHead + "MemAvailable:\t1048576 kB\n", 256 << 20},
        MeminfoCase{"small_machine", kHead + "MemAvailable:      40000 kB\n" + kTail, kFloor},
        MeminfoCase{"empty", "", kFloor}, MeminfoCase{"no_line", kHead + kTail, kFloor},
        // Only a line that starts with the key counts, and only a plain number of kB.
        MeminfoCase{"other_key", kHead + "XMemAvailable:   262144 kB\n" + kTail, kFloor},
        MeminfoCase{"no_number", kHead + "MemAvailable:  kB\n" + kTail, kFloor},
        MeminfoCase{"negative", kHead + "MemAvailable:    -262144 kB\n" + kTail, kFloor},
        MeminfoCase{"other_unit", kHead + "MemAvailable:     262144 MB\n" + kTail, kFloor},
        MeminfoCase{"trailing_text", kHead + "MemAvailable:     262144 kB x\n" + kTail, kFloor},
        MeminfoCase{"cut_line", kHead + "MemAvailable:     262144", kFloor},
        MeminfoCase{"too_large", kHead + "MemAvailable:   99999999999999999999 kB\n" + kTail,
                    kFloor},
        // A value the policy saturates: the reader passes it on whole.
        MeminfoCase{"huge", kHead + "MemAvailable:   9223372036854775807 kB\n", INT64_MAX},
        // Far past the part that is read: treated as missing.
        MeminfoCase{"beyond_16_kib",
                    kHead + std::string(20000, 'x') + "\nMemAvailable: 262144 kB\n", kFloor}),
    [](const testing::TestParamInfo<MeminfoCase> &param) { return param.param.name; });

TEST(UnpackMemoryLimitRead, AFileThatCannotBeOpenedGivesTheFloor) {
    testsupport::TempDir dir;
    // A missing file gives the floor, not an error.
    EXPECT_EQ(UPDTUnpackMemoryLimit((dir.path() + "/missing").c_str()), kFloor);
    // A directory opens but cannot be read.
    EXPECT_EQ(UPDTUnpackMemoryLimit(dir.path().c_str()), kFloor);
}

}  // namespace
