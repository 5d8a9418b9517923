/*
 * Checks VELADiskSysDevicePathGet, which names the system device. It gives /dev/md0 when the
 * platform defaults say supportraid is yes, in any letter case, quoted or not. Otherwise it gives
 * /dev/sda1, including when the defaults file is absent. The name is cut to size minus one
 * characters; a size of zero or less or a null buffer gives -1, and a null buffer also logs
 * exactly one error line.
 */
#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "disk/disk.h"
#include "tests/support/private_root.h"
#include "tests/support/syslog_capture.h"

namespace {

struct DeviceCase {
    const char *name;
    const char *defaults;  // content of /etc.defaults/velainfo.conf, null: no file
    int size;
    int result;
    const char *expected;  // buffer content when result is 0
};

class SysDevicePathTest : public ::testing::TestWithParam<DeviceCase> {};

TEST_P(SysDevicePathTest, NamesTheSystemDevice) {
    const DeviceCase c = GetParam();
    // Each case in its own private root: the RAID answer is cached per process.
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"etc.defaults"}, [&c] {
        if (c.defaults) {
            std::ofstream("/etc.defaults/velainfo.conf") << c.defaults;
        }
        char buf[64];
        // The X fill makes any write past size visible in buf[size].
        std::memset(buf, 'X', sizeof buf);
        ASSERT_EQ(VELADiskSysDevicePathGet(buf, c.size), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(buf, c.expected);
            EXPECT_EQ(buf[c.size], 'X') << "wrote past the given size";
        }
    }));
}

// Size 5 keeps "/dev" and size 8 keeps "/dev/md", since one byte is always left for the
// terminator; size 1 leaves only the terminator.
INSTANTIATE_TEST_SUITE_P(
    Platforms, SysDevicePathTest,
    ::testing::Values(DeviceCase{"Raid", "supportraid=\"yes\"\n", 32, 0, "/dev/md0"},
                      DeviceCase{"RaidUpperCase", "supportraid=YES\n", 32, 0, "/dev/md0"},
                      DeviceCase{"NoRaid", "supportraid=\"no\"\n", 32, 0, "/dev/sda1"},
                      DeviceCase{"NoDefaultsFile", nullptr, 32, 0, "/dev/sda1"},
                      DeviceCase{"CutToSize", "supportraid=\"no\"\n", 5, 0, "/dev"},
                      DeviceCase{"RaidCutToSize", "supportraid=yes\n", 8, 0, "/dev/md"},
                      DeviceCase{"SizeOne", nullptr, 1, 0, ""},
                      DeviceCase{"SizeZero", nullptr, 0, -1, nullptr},
                      DeviceCase{"NegativeSize", "supportraid=yes\n", -1, -1, nullptr}),
    [](const ::testing::TestParamInfo<DeviceCase> &param) {
        return std::string(param.param.name);
    });

TEST(SysDevicePath, MissingBufferIsLogged) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({}, [] {
        // Captures the syslog output of the call so the number of lines, their priority and their
        // text can be checked.
        testsupport::SyslogCapture log;
        EXPECT_EQ(VELADiskSysDevicePathGet(nullptr, 32), -1);
        const auto lines = log.Take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].priority, LOG_USER | LOG_ERR);
        // The line starts with the source file name and a colon; only its start and end are
        // compared, so whatever sits between them may vary.
        EXPECT_TRUE(lines[0].text.starts_with("disk/disk_sys_device_path_get.c:")) << lines[0].text;
        EXPECT_TRUE(lines[0].text.ends_with(
            " out put szDevPath can not be NULL and path length can't be zero"))
            << lines[0].text;
    }));
}

}  // namespace
