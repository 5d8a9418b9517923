/*
 * Checks VELAHWVersionGet, which copies the first line of the kernel's model file into a caller
 * buffer. The cases expect the line feed to be kept and the text cut before the first "-j". The
 * result is cut to size minus one characters. The call returns -1 for a missing or empty file, a
 * size of zero or less, or a null buffer.
 */
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "disk/disk.h"
#include "tests/support/private_root.h"

namespace {

struct ModelCase {
    const char *name;
    const char *file;  // kernel file content, null: no file
    int size;
    int result;
    const char *expected;  // when result is 0
};

class HWVersionTest : public ::testing::TestWithParam<ModelCase> {};

TEST_P(HWVersionTest, ReadsTheModelName) {
    const ModelCase c = GetParam();
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"proc/sys/kernel"}, [&c] {
        if (c.file) {
            std::ofstream(VELA_HW_VERSION_PATH) << c.file;
        }
        char buf[64];
        // Filling with X lets bytes the call left alone, including the one just past size, be told
        // apart from bytes it cleared.
        std::memset(buf, 'X', sizeof buf);
        ASSERT_EQ(VELAHWVersionGet(buf, c.size), c.result);
        if (c.result != 0) {
            return;
        }
        EXPECT_STREQ(buf, c.expected);
        // The whole given size is cleared before the line is read into it, and nothing
        // beyond it is touched.
        const std::string file(c.file);
        const size_t feed = file.find('\n');
        // Bytes from the end of the line up to size must be zero; for "DS3617xs\n" with size 32
        // the line takes 9 bytes, so bytes 9 to 31 are checked and byte 32 must still be X.
        const size_t line = feed == std::string::npos ? file.size() : feed + 1;
        for (int i = static_cast<int>(std::min(line, static_cast<size_t>(c.size))); i < c.size;
             ++i) {
            EXPECT_EQ(buf[i], '\0') << "byte " << i;
        }
        EXPECT_EQ(buf[c.size], 'X');
    }));
}

// A dash alone is kept; only "-j" cuts, at its first occurrence, so "VS960-jx-j2" becomes "VS960";
// with size 4, three characters fit before the terminator.
INSTANTIATE_TEST_SUITE_P(
    Models, HWVersionTest,
    ::testing::Values(ModelCase{"WholeWithLineFeed", "DS3617xs\n", 32, 0, "DS3617xs\n"},
                      ModelCase{"WithoutLineFeed", "RS815+", 32, 0, "RS815+"},
                      ModelCase{"CutAtJ", "RS3614xs-j\n", 32, 0, "RS3614xs"},
                      ModelCase{"CutAtFirstJ", "VS960-jx-j2\n", 32, 0, "VS960"},
                      ModelCase{"DashAloneKept", "DS-1517\n", 32, 0, "DS-1517\n"},
                      ModelCase{"FirstLineOnly", "DS918+\nsecond line\n", 32, 0, "DS918+\n"},
                      ModelCase{"CutToSize", "DS3617xs\n", 4, 0, "DS3"},
                      ModelCase{"SizeOne", "DS3617xs\n", 1, 0, ""},
                      ModelCase{"EmptyFile", "", 32, -1, nullptr},
                      ModelCase{"NoFile", nullptr, 32, -1, nullptr},
                      ModelCase{"SizeZero", "DS3617xs\n", 0, -1, nullptr},
                      ModelCase{"NegativeSize", "DS3617xs\n", -4, -1, nullptr}),
    [](const ::testing::TestParamInfo<ModelCase> &param) { return std::string(param.param.name); });

TEST(HWVersion, MissingBuffer) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"proc/sys/kernel"}, [] {
        std::ofstream(VELA_HW_VERSION_PATH) << "DS3617xs\n";
        EXPECT_EQ(VELAHWVersionGet(nullptr, 32), -1);
    }));
}

}  // namespace
