#include <cstdint>

#include <gtest/gtest.h>

#include "updater/staging/staging.h"

namespace {

struct ProgressCase {
    const char *name;
    int64_t bytes;
    int64_t extractKiB;
    int expected;
};

class UnpackProgress : public testing::TestWithParam<ProgressCase> {};

TEST_P(UnpackProgress, SeventyPercentOfTheShareWritten) {
    const ProgressCase &c = GetParam();
    EXPECT_EQ(UPDTUnpackProgress(c.bytes, c.extractKiB), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnpackProgress,
    testing::Values(
        ProgressCase{.name = "nothing_yet", .bytes = 0, .extractKiB = 1000, .expected = 0},
        ProgressCase{.name = "half", .bytes = 500 * 1024, .extractKiB = 1000, .expected = 35},
        // Whole KiB only: 1023 bytes count as none.
        ProgressCase{.name = "under_a_kib", .bytes = 1023, .extractKiB = 1, .expected = 0},
        // 33 % of 0.7 is 23.1: truncated.
        ProgressCase{.name = "truncated", .bytes = 330 * 1024, .extractKiB = 1000, .expected = 23},
        ProgressCase{.name = "done", .bytes = 1000 * 1024, .extractKiB = 1000, .expected = 70},
        // An extract size below the real one cannot push the record past 100.
        ProgressCase{.name = "beyond", .bytes = int64_t{1} << 40, .extractKiB = 1, .expected = 100},
        // The size is unknown: nothing to divide by, the record shows 0.
        ProgressCase{.name = "unknown_size", .bytes = 4096, .extractKiB = 0, .expected = 0},
        ProgressCase{.name = "negative_size", .bytes = 4096, .extractKiB = -5, .expected = 0}),
    [](const testing::TestParamInfo<ProgressCase> &param) { return param.param.name; });

}  // namespace
