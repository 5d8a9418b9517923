/*
 * Tests VolumePathParse, which sorts a path beginning with "/volume" into a type (internal, X,
 * USB, SATA or Gluster) and a number. It returns 1 for a supported path, 0 for an unsupported one,
 * and -1 when an argument is missing. The parameterized cases mark the edges: for internal and X
 * paths the digits must end at a slash or at the end of the path, a bare prefix gives number 0,
 * and INT_MAX is accepted while one more is rejected. The other tests check that a missing
 * argument records the bad-parameter code, and that each unsupported path logs one debug line
 * while a supported one logs nothing.
 */
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/private_root.h"
#include "tests/support/syslog_capture.h"
#include "vlibc/vlibc_error.h"
#include "volume/volume.h"

namespace {

struct ParseCase {
    const char *name;
    const char *path;
    int result;
    // Both expected fields are ignored when the result is 0, because the test then checks that
    // info kept its -7 values.
    int32_t type;    // expected when result is 1
    int32_t number;  // expected when result is 1
};

class VolumePathParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(VolumePathParseTest, Classifies) {
    const ParseCase &c = GetParam();
    // Not-supported answers must leave the caller's fields alone.
    VolumePathInfo info{-7, -7};
    // The path is streamed with each failure so that the case shows in the output.
    ASSERT_EQ(VolumePathParse(c.path, &info), c.result) << c.path;
    if (c.result == 1) {
        EXPECT_EQ(info.type, c.type) << c.path;
        EXPECT_EQ(info.number, c.number) << c.path;
    } else {
        EXPECT_EQ(info.type, -7) << c.path;
        EXPECT_EQ(info.number, -7) << c.path;
    }
}

// "/volumes" and "/volume1a/x" fail because something other than digits follows the prefix, while
// a USB path accepts anything after its digits. "/volumeusb1" fails because the type words are
// matched with case. 2147483647 is INT_MAX, and 2147483648 does not fit in int32_t, so that path
// is reported as unsupported.
INSTANTIATE_TEST_SUITE_P(
    Paths, VolumePathParseTest,
    ::testing::Values(
        ParseCase{"Volume1", "/volume1", 1, VOLUME_PATH_INTERNAL, 1},
        ParseCase{"Volume1Subdir", "/volume1/share/dir", 1, VOLUME_PATH_INTERNAL, 1},
        ParseCase{"Volume12", "/volume12", 1, VOLUME_PATH_INTERNAL, 12},
        ParseCase{"BarePrefix", "/volume", 1, VOLUME_PATH_INTERNAL, 0},
        ParseCase{"BarePrefixSlash", "/volume/", 1, VOLUME_PATH_INTERNAL, 0},
        ParseCase{"Snapshot", "/volume1.snap_2", 0, 0, 0},
        ParseCase{"Volumes", "/volumes", 0, 0, 0},
        ParseCase{"DigitsThenLetter", "/volume1a/x", 0, 0, 0},
        ParseCase{"X2Data", "/volumeX2/data", 1, VOLUME_PATH_X, 2},
        ParseCase{"XBare", "/volumeX", 1, VOLUME_PATH_X, 0},
        ParseCase{"XLetter", "/volumeXa", 0, 0, 0},
        ParseCase{"Usb", "/volumeUSB1/usbshare", 1, VOLUME_PATH_USB, 1},
        ParseCase{"UsbRestUnchecked", "/volumeUSB3x/any thing", 1, VOLUME_PATH_USB, 3},
        ParseCase{"Sata", "/volumeSATA2/satashare", 1, VOLUME_PATH_SATA, 2},
        ParseCase{"GlusterWord", "/volumeGlusterfoo", 1, VOLUME_PATH_GLUSTER, 0},
        ParseCase{"Gluster7", "/volumeGluster7", 1, VOLUME_PATH_GLUSTER, 7},
        ParseCase{"LowerUsbIsInternalNot", "/volumeusb1", 0, 0, 0},
        ParseCase{"NotAVolume", "/tmp/volume1", 0, 0, 0}, ParseCase{"Empty", "", 0, 0, 0},
        ParseCase{"LargestNumber", "/volume2147483647", 1, VOLUME_PATH_INTERNAL, INT_MAX},
        ParseCase{"NumberTooLarge", "/volume2147483648", 0, 0, 0}),
    [](const ::testing::TestParamInfo<ParseCase> &param) { return std::string(param.param.name); });

TEST(VolumePathParse, MissingArgumentsRecordBadParameter) {
    VolumePathInfo info{};
    // The recorded error is cleared first, so the check that follows sees only the code set by
    // this call.
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(VolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
    VLIBCErrorSet(0, nullptr, 0);
    // A null info pointer is rejected even when the path is valid.
    EXPECT_EQ(VolumePathParse("/volume1", nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
}

TEST(VolumePathParse, UnsupportedPathIsLoggedAtDebugPriority) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({}, [] {
        testsupport::SyslogCapture log;
        VolumePathInfo info{};
        ASSERT_EQ(VolumePathParse("/volumes", &info), 0);
        ASSERT_EQ(VolumePathParse("/volumeXa", &info), 0);
        // "/volume3" is supported and so adds no line; the two captured lines belong to the two 0
        // results, in call order.
        ASSERT_EQ(VolumePathParse("/volume3", &info), 1);
        const auto lines = log.Take();
        ASSERT_EQ(lines.size(), 2u);
        for (const auto &line : lines) {
            EXPECT_EQ(line.priority, LOG_USER | LOG_DEBUG) << line.text;
            // Each logged line starts with the source file name and a colon.
            EXPECT_TRUE(line.text.starts_with("volume_path_parse.cpp:")) << line.text;
        }
        EXPECT_TRUE(lines[0].text.ends_with(" NOT supported volume path: /volumes"))
            << lines[0].text;
        EXPECT_TRUE(lines[1].text.ends_with(" NOT supported volume path: /volumeXa"))
            << lines[1].text;
    }));
}

}  // namespace
