/*
 * Tests FSPathEnum, which appends mount points read from /proc/mounts to a VLIBCStrList,
 * optionally filtered by a path prefix and by read-write or read-only flags. Each parameterized
 * case runs in a private root, mounts proc and four tmpfs volumes (one of them read-only), puts
 * one item in the list, and checks that the matching mount points follow it in mount-table order.
 * A second test writes a table of fifty long entries and checks that a list created with 0 grows
 * to hold them and that the aufs entry is left out. A third test checks that bad arguments and a
 * missing /proc/mounts each return -1 and log one debug-priority line.
 */
#include <string>
#include <vector>

#include <sys/mount.h>

#include <gtest/gtest.h>

#include "tests/support/private_root.h"
#include "tests/support/syslog_capture.h"
#include "tests/unit/volume/mount_helpers.h"
#include "vlibc/vlibc_list.h"
#include "volume/volume.h"

namespace {

using Paths = std::vector<std::string>;
using volumetest::Items;

// The real mounts of every case, in mount order.
void MountVolumes() {
    // proc is mounted first, so the real table lists "/" and "/proc" before the volumes, which is
    // the order the NoFilter case expects.
    volumetest::MountProc();
    volumetest::MountTmpfs("/volume1", "v1", "size=64k");
    // This is the only read-only mount, so every RO case expects /volume2 alone.
    volumetest::MountTmpfs("/volume2", "v2", "size=64k", MS_RDONLY);
    // The mount point is two levels deep and still matches "/volume", because the prefix is
    // compared as plain text against the whole path.
    volumetest::MountTmpfs("/volumeUSB1/usbshare", "usb", "size=64k");
    // This path matches no "/volume" prefix, so only NoFilter lists it.
    volumetest::MountTmpfs("/data", "data", "size=64k");
}

struct EnumCase {
    const char *name;
    // A null prefix leaves only the flag test. In AnyPrefixReadOnly that test picks /volume2 alone
    // out of the whole table.
    const char *prefix;
    uint32_t flags;
    // When this is true, a null filter is passed, so prefix and flags are ignored.
    bool no_filter;
    Paths expected;
};

class FSPathEnumTest : public ::testing::TestWithParam<EnumCase> {};

TEST_P(FSPathEnumTest, ListsMatchingMountPoints) {
    const EnumCase c = GetParam();
    EXPECT_TRUE(testsupport::RunInPrivateRoot({}, [&c] {
        MountVolumes();
        vlibc::ListHolder list;
        // The call appends: what the list held stays in front.
        ASSERT_GE(VLIBCListAppend(list.addr(), "kept"), 0);
        const FSPathEnumFilter filter{c.prefix, c.flags};
        ASSERT_EQ(FSPathEnum(c.no_filter ? nullptr : &filter, list.addr()), 0);
        // The seed item comes first, followed by the case's paths. For example, VolumeReadOnly
        // expects {"kept", "/volume2"}.
        Paths expected = {"kept"};
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(Items(list.get()), expected);
    }));
}

// The last argument names each instantiation after EnumCase::name, so a failure reads as
// Filters/FSPathEnumTest.VolumeReadOnly.
INSTANTIATE_TEST_SUITE_P(
    Filters, FSPathEnumTest,
    ::testing::Values(EnumCase{"VolumeReadWrite",
                               "/volume",
                               FS_PATH_ENUM_RW,
                               false,
                               {"/volume1", "/volumeUSB1/usbshare"}},
                      EnumCase{"VolumeReadOnly", "/volume", FS_PATH_ENUM_RO, false, {"/volume2"}},
                      EnumCase{"VolumeBoth",
                               "/volume",
                               FS_PATH_ENUM_RW | FS_PATH_ENUM_RO,
                               false,
                               {"/volume1", "/volume2", "/volumeUSB1/usbshare"}},
                      EnumCase{"VolumeAnyMount",
                               "/volume",
                               0,
                               false,
                               {"/volume1", "/volume2", "/volumeUSB1/usbshare"}},
                      EnumCase{"AnyPrefixReadOnly", nullptr, FS_PATH_ENUM_RO, false, {"/volume2"}},
                      EnumCase{"UnknownFlagAcceptsNothing", "/volume", 4, false, {}},
                      EnumCase{"PrefixIsPlainText",
                               "/vol",
                               FS_PATH_ENUM_RW,
                               false,
                               {"/volume1", "/volumeUSB1/usbshare"}},
                      EnumCase{
                          "NoFilter",
                          nullptr,
                          0,
                          true,
                          {"/", "/proc", "/volume1", "/volume2", "/volumeUSB1/usbshare", "/data"}}),
    [](const ::testing::TestParamInfo<EnumCase> &param) { return std::string(param.param.name); });

TEST(FSPathEnum, GrowsTheListAndSkipsUnionMounts) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({}, [] {
        // The rootfs line at "/" is expected in the result, while the aufs mount at /volume9 is
        // expected to be skipped.
        std::string table = "rootfs / rootfs rw 0 0\nnone /volume9 aufs rw 0 0\n";
        Paths expected;
        for (int i = 10; i < 60; ++i) {
            const std::string path = "/volume" + std::to_string(i) + "/with/a/longer/name";
            table += "/dev/md" + std::to_string(i) + " " + path + " ext4 rw,relatime 0 0\n";
            expected.push_back(path);
        }
        volumetest::WriteMountTable(table);
        // Fifty paths of about thirty characters each force FSPathEnum to grow the list many
        // times.
        vlibc::ListHolder list(0);  // the smallest list, far too small for all of them
        ASSERT_EQ(FSPathEnum(nullptr, list.addr()), 0);
        // "/" leads because rootfs heads the table, and /volume9 adds nothing.
        expected.insert(expected.begin(), "/");
        EXPECT_EQ(Items(list.get()), expected);
    }));
}

TEST(FSPathEnum, FailuresAreLoggedAtDebugPriority) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({}, [] {
        testsupport::SyslogCapture log;
        const FSPathEnumFilter filter{"/volume", FS_PATH_ENUM_RW};
        // A null list pointer and a pointer to a null list are both rejected as bad parameters.
        EXPECT_EQ(FSPathEnum(&filter, nullptr), -1);
        VLIBCStrList *none = nullptr;
        EXPECT_EQ(FSPathEnum(&filter, &none), -1);
        vlibc::ListHolder list;
        // No proc is mounted and no table is written here, so opening /proc/mounts fails with
        // ENOENT and nothing may be appended.
        EXPECT_EQ(FSPathEnum(&filter, list.addr()), -1);  // no /proc/mounts here
        EXPECT_EQ(list.get()->count, 0);

        const auto lines = log.Take();
        ASSERT_EQ(lines.size(), 3u);
        for (const auto &line : lines) {
            EXPECT_EQ(line.priority, LOG_USER | LOG_DEBUG) << line.text;
            EXPECT_TRUE(line.text.starts_with("fs_path_enum.cpp:")) << line.text;
        }
        EXPECT_TRUE(lines[0].text.ends_with(" bad parameter")) << lines[0].text;
        EXPECT_TRUE(lines[1].text.ends_with(" bad parameter")) << lines[1].text;
        EXPECT_TRUE(lines[2].text.ends_with(
            " Failed to open /proc/mounts, errno=No such file or directory"))
            << lines[2].text;
    }));
}

}  // namespace
