// FS_INFO records from a made-up mount table, for mount types and options that cannot be
// mounted here (fuse, aufs, "corrupt"). The mount points are plain directories of the
// private root, whose statfs magic is tmpfs's, unless a case mounts something there.
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/private_root.h"
#include "tests/support/syslog_capture.h"
#include "tests/unit/volume/mount_helpers.h"
#include "vlibc/vlibc_list.h"
#include "volume/volume.h"

namespace {

struct TableCase {
    const char *line;    // the mount-table line
    const char *path;    // asked for
    bool recorded;       // a record is expected in the slot
    const char *device;  // when recorded
    int32_t access;      // when recorded
    int32_t fs_type;     // when recorded
};

// In mount-table order; each path is asked for once.
const std::vector<TableCase> kCases = {
    {"/dev/sdq1 /m/ext4named ext4 rw,relatime 0 0", "/m/ext4named", true, "/dev/sdq1", 1, 2},
    {"gvfsd-fuse /m/gvfs fuse.gvfsd-fuse rw,nosuid 0 0", "/m/gvfs", true, "gvfsd-fuse", 1, 12},
    // The gvfs line above must not decide the type of the lines after it.
    {"/dev/sdq2 /m/after_gvfs xfs rw 0 0", "/m/after_gvfs", true, "/dev/sdq2", 1, 1},
    {"srv:/gv0 /m/gluster fuse.glusterfs rw 0 0", "/m/gluster", true, "srv:/gv0", 1, 10},
    {"/dev/sdq3 /m/ntfs fuse.ntfs rw 0 0", "/m/ntfs", true, "/dev/sdq3", 1, 5},
    {"/dev/sdq4 /m/ntfsblk fuseblk.ntfs ro,nosuid 0 0", "/m/ntfsblk", true, "/dev/sdq4", 2, 5},
    {"zrvs /m/zrvs fuse.velazrvsvfs rw 0 0", "/m/zrvs", true, "zrvs", 1, 20},
    {"/dev/sdq5 /m/corrupt ext4 rw,corrupt 0 0", "/m/corrupt", true, "/dev/sdq5", 2, 2},
    {"/dev/sdq6 /m/ro btrfs ro,relatime 0 0", "/m/ro", true, "/dev/sdq6", 2, 1},
    {"none /m/union aufs rw,br:/x 0 0", "/m/union", false, nullptr, 0, 0},
    {"/dev/sdq7 /m/gone ext4 rw 0 0", "/m/gone", false, nullptr, 0, 0},  // statfs fails
    {"ram /m/ram ramfs rw 0 0", "/m/ram", false, nullptr, 0, 0},         // unknown magic
    {"/dev/sdq8 /m/with\\040blank ext4 rw 0 0", "/m/with blank", true, "/dev/sdq8", 1, 2},
    {nullptr, "/m/absent", false, nullptr, 0, 0},  // not in the table
};

std::string Table() {
    std::string text;
    for (const auto &c : kCases) {
        if (c.line) {
            text += std::string(c.line) + "\n";
        }
    }
    return text;
}

void MakeMountPoints() {
    for (const auto &c : kCases) {
        if (std::string(c.path) != "/m/gone") {
            std::filesystem::create_directories(c.path);
        }
    }
    volumetest::MountOrThrow("ram", "/m/ram", "ramfs", 0, nullptr);
}

TEST(FSInfoTable, TypeRowsAccessAndSkippedLines) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({}, [] {
        MakeMountPoints();
        volumetest::WriteMountTable(Table());
        testsupport::SyslogCapture log;

        vlibc::ListHolder list;
        int expected = 0;
        for (const auto &c : kCases) {
            ASSERT_GE(VLIBCListAppend(list.addr(), c.path), 0);
            expected += c.recorded ? 1 : 0;
        }
        FS_INFO **slots = nullptr;
        EXPECT_EQ(FSInfoGetAll(list.get(), &slots), expected);
        ASSERT_NE(slots, nullptr);
        for (size_t i = 0; i < kCases.size(); ++i) {
            const TableCase &c = kCases[i];
            volume::UniqueFSInfo info(slots[i]);
            if (!c.recorded) {
                EXPECT_EQ(info, nullptr) << c.path;
                continue;
            }
            ASSERT_NE(info, nullptr) << c.path;
            EXPECT_STREQ(info->path, c.path);
            EXPECT_STREQ(info->device, c.device) << c.path;
            EXPECT_EQ(info->access, c.access) << c.path;
            EXPECT_EQ(info->fsType, c.fs_type) << c.path;
            EXPECT_GT(info->totalInodes, 0u) << c.path;
        }
        std::free(slots);

        const auto lines = log.Take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].priority, LOG_USER | LOG_ERR);
        EXPECT_TRUE(lines[0].text.starts_with("fs_info_get.cpp:")) << lines[0].text;
        EXPECT_TRUE(lines[0].text.ends_with(" Failed to statfs /m/gone")) << lines[0].text;
    }));
}

TEST(FSInfoTable, StackedLines) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({}, [] {
        MakeMountPoints();
        struct Stack {
            const char *table;
            const char *path;
            int made;
            const char *device;  // null: no record
            int32_t fs_type;
        };
        const Stack stacks[] = {
            // The later line takes the slot.
            {"first /m/ro ext4 rw 0 0\nsecond /m/ro vfat ro 0 0\n", "/m/ro", 2, "second", 1},
            {"a /m/ro tmpfs rw 0 0\nb /m/ro tmpfs rw 0 0\nc /m/ro ext4 rw 0 0\n", "/m/ro", 3, "c",
             2},
            // A later line that cannot be typed leaves the earlier record in place: a
            // positive count always comes with a record.
            {"first /m/ram ext4 rw 0 0\nsecond /m/ram ramfs rw 0 0\n", "/m/ram", 1, "first", 2},
            {"a /m/ram ramfs rw 0 0\nb /m/ram ramfs rw 0 0\n", "/m/ram", 0, nullptr, 0},
        };
        for (const Stack &s : stacks) {
            volumetest::WriteMountTable(s.table);
            FS_INFO *raw = nullptr;
            EXPECT_EQ(FSInfoGet(s.path, &raw), s.made) << s.table;
            volume::UniqueFSInfo info(raw);
            if (!s.device) {
                EXPECT_EQ(info, nullptr) << s.table;
                continue;
            }
            ASSERT_NE(info, nullptr) << s.table;
            EXPECT_STREQ(info->device, s.device) << s.table;
            EXPECT_EQ(info->fsType, s.fs_type) << s.table;
        }
    }));
}

TEST(FSInfoTable, OverlongLineDoesNotSpillIntoTheNext) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"m/long", "m/next"}, [] {
        // The options of the first line run far past the 4096-byte line buffer; were its
        // rest read as a line of its own, "/m/next" would show up with a wrong device.
        const std::string options = "rw," + std::string(6000, 'o') + " /m/next bogus rw";
        volumetest::WriteMountTable("/dev/long /m/long ext4 " + options +
                                    " 0 0\n/dev/next /m/next ext4 rw 0 0\n");
        vlibc::ListHolder list;
        VLIBCListAppend(list.addr(), "/m/next");
        FS_INFO **slots = nullptr;
        EXPECT_EQ(FSInfoGetAll(list.get(), &slots), 1);
        ASSERT_NE(slots, nullptr);
        volume::UniqueFSInfo next(slots[0]);
        std::free(slots);
        ASSERT_NE(next, nullptr);
        EXPECT_STREQ(next->device, "/dev/next");
    }));
}

}  // namespace
