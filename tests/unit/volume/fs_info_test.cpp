// FS_INFO records of real mounts inside a private root: sizes, access, type codes, list
// order and stacked mount points.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "tests/support/loop_device.h"
#include "tests/support/private_root.h"
#include "tests/support/syslog_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/volume/mount_helpers.h"
#include "vlibc/vlibc_list.h"
#include "volume/volume.h"

namespace {

using volume::UniqueFSInfo;
using volumetest::MountProc;
using volumetest::MountTmpfs;

// Both constants are 64-bit unsigned, so products such as 924 * KiB stay unsigned when compared
// with the byte counts in a record.
constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

// Hands the record to UniqueFSInfo so it is freed when the caller's copy goes out of scope. When
// made is given, it receives FSInfoGet's raw return. As the tests below expect, that is the number
// of matching mount-table lines that produced a record, 0 for none and -1 on failure.
UniqueFSInfo Get(const char *path, int *made = nullptr) {
    // The non-null seed means any later expectation of nullptr proves FSInfoGet wrote its output
    // rather than leaving it untouched.
    FS_INFO *raw = reinterpret_cast<FS_INFO *>(0x1);  // must be overwritten
    const int result = FSInfoGet(path, &raw);
    if (made) {
        *made = result;
    }
    return UniqueFSInfo(raw);
}

// Owns what FSInfoGetAll hands out.
struct AllResult {
    // made holds FSInfoGetAll's return. slots owns one entry per requested path in list order, and
    // stays empty when no array came back. array tells whether any array was returned.
    int made = 0;
    std::vector<UniqueFSInfo> slots;
    bool array = false;
};

// Builds the vlibc list in the caller's order, then moves each array entry into a UniqueFSInfo and
// frees the array itself with std::free. Each record and the array are therefore released once.
// The loop reads paths.size() entries, one slot per list element.
AllResult GetAll(const std::vector<std::string> &paths) {
    vlibc::ListHolder list;
    for (const auto &path : paths) {
        VLIBCListAppend(list.addr(), path.c_str());
    }
    // Starting from null lets result.array show whether the call set the output.
    FS_INFO **array = nullptr;
    AllResult result;
    result.made = FSInfoGetAll(list.get(), &array);
    result.array = array != nullptr;
    // The array guard leaves slots empty on failure, so tests index slots only after checking
    // made.
    for (size_t i = 0; array && i < paths.size(); ++i) {
        result.slots.emplace_back(array[i]);
    }
    std::free(array);
    return result;
}

void WriteBytes(const std::string &path, size_t bytes) {
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before the next size query.
    std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

TEST(FSInfoGet, TmpfsSizesAndInodes) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({}, [] {
        MountProc();
        // size=1024k and nr_inodes=64 fix both totals, so the record can be compared exactly: 1
        // MiB of bytes and 64 inodes.
        MountTmpfs("/volume1", "vol1", "size=1024k,nr_inodes=64");

        int made = 0;
        UniqueFSInfo empty = Get("/volume1", &made);
        ASSERT_EQ(made, 1);
        ASSERT_NE(empty, nullptr);
        EXPECT_STREQ(empty->path, "/volume1");
        EXPECT_STREQ(empty->device, "vol1");
        EXPECT_EQ(empty->access, FS_ACCESS_RW);
        EXPECT_EQ(empty->fsType, FS_TYPE_EXT3);  // tmpfs reports the ext2/ext3 code
        EXPECT_EQ(empty->totalBytes, 1 * MiB);
        EXPECT_EQ(empty->availBytes, 1 * MiB);
        EXPECT_EQ(empty->totalInodes, 64u);
        // The single-path query reports the same free bytes as the record's availBytes.
        EXPECT_EQ(FSGetFSAvailSize("/volume1"), 1 * MiB);

        // tmpfs counts whole pages: 100 KiB of data takes exactly 100 KiB.
        WriteBytes("/volume1/data", 100 * KiB);
        // 1024 KiB minus the 100 KiB written leaves 924 KiB; shifting right by 10 turns bytes into
        // KiB.
        EXPECT_EQ(FSGetFSAvailSize("/volume1") >> 10, 924u);
        EXPECT_EQ(FSGetFSAvailSize("/volume1/data"), 924 * KiB);  // any path on it
        UniqueFSInfo used = Get("/volume1");
        ASSERT_NE(used, nullptr);
        EXPECT_EQ(used->availBytes, 924 * KiB);
        EXPECT_EQ(used->totalBytes, 1 * MiB);
        // The new file uses one inode, so free inodes drop by exactly one.
        EXPECT_EQ(used->freeInodes, empty->freeInodes - 1);
    }));
}

TEST(FSInfoGet, NotAMountPoint) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"plain/dir"}, [] {
        MountProc();
        // A plain directory, its parent, a missing path and "/proc/" with a trailing slash all
        // give 0 and no record. Because /proc itself is mounted, the last case shows the trailing
        // slash is not dropped before matching.
        for (const char *path : {"/plain/dir", "/plain", "/missing", "/proc/"}) {
            // -5 is never a result here, so the check proves the count was written.
            int made = -5;
            UniqueFSInfo info = Get(path, &made);
            EXPECT_EQ(made, 0) << path;
            EXPECT_EQ(info, nullptr) << path;
        }
    }));
}

TEST(FSInfoGet, ReadOnlyMountsReportAccess2) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({}, [] {
        MountProc();
        MountTmpfs("/volume2", "vol2", "size=64k", MS_RDONLY);
        MountTmpfs("/volume3", "vol3", "size=64k");
        // A bind remounted read-only shows "ro" on its own line.
        MountTmpfs("/volume4", "vol4", "size=64k");
        // A bind remount with MS_RDONLY sets read-only on this mount only, and the superblock
        // stays writable. The test expects access to follow the per-mount flag shown in
        // /proc/mounts.
        ASSERT_EQ(::mount(nullptr, "/volume4", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                  0);
        const AllResult all = GetAll({"/volume2", "/volume3", "/volume4"});
        ASSERT_EQ(all.made, 3);
        // All three records must exist before their fields are read.
        ASSERT_TRUE(all.slots[0] && all.slots[1] && all.slots[2]);
        EXPECT_EQ(all.slots[0]->access, FS_ACCESS_RO);
        EXPECT_EQ(all.slots[1]->access, FS_ACCESS_RW);
        EXPECT_EQ(all.slots[2]->access, FS_ACCESS_RO);
    }));
}

// What the heap holds now, from the allocator in use.
size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer replaces malloc, so its own allocated-bytes counter is read instead of
    // glibc's.
    return __sanitizer_get_current_allocated_bytes();
#else
    // uordblks is glibc's total of bytes in allocated chunks.
    return mallinfo2().uordblks;
#endif
}

TEST(FSInfoGet, StackedMountGivesTheLaterLineAndLeaksNothing) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({}, [] {
        MountProc();
        // Two tmpfs mounts on one point: /proc/mounts lists lower before upper, so two lines match
        // the path.
        MountTmpfs("/tmpRoot", "lower", "size=1m");
        MountTmpfs("/tmpRoot", "upper", "size=2m");

        int made = 0;
        UniqueFSInfo info = Get("/tmpRoot", &made);
        // made counts both matching lines even though only one record comes back.
        EXPECT_EQ(made, 2);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->device, "upper");
        EXPECT_EQ(info->totalBytes, 2 * MiB);

        // The record of the earlier line is released when the later one takes its slot.
        info.reset();
        // Warm-up calls let one-time allocations and allocator growth happen before the baseline
        // is taken.
        for (int i = 0; i < 3; ++i) {
            Get("/tmpRoot");
        }
        const size_t before = HeapInUse();
        constexpr int kRounds = 200;
        for (int i = 0; i < kRounds; ++i) {
            Get("/tmpRoot");
        }
        const size_t after = HeapInUse();
        // Leaking one FS_INFO per call would add 200 * sizeof(FS_INFO) bytes, and the bound allows
        // only a quarter of that. The subtraction is clamped at zero so a shrinking heap cannot
        // wrap the unsigned difference.
        EXPECT_LT(after > before ? after - before : 0, kRounds * sizeof(FS_INFO) / 4)
            << "records of earlier mount-table lines are leaking";
    }));
}

TEST(FSInfoGetAll, SlotsFollowListOrderWhateverTheTableOrder) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"notmounted"}, [] {
        MountProc();
        // Sizes of 64k, 128k and 192k let each slot be tied to its mount by size as well as by
        // device.
        MountTmpfs("/a", "src-a", "size=64k");
        MountTmpfs("/b", "src-b", "size=128k");
        MountTmpfs("/c", "src-c", "size=192k");
        const std::vector<std::string> source = {"/a", "/b", "/c", "/notmounted"};
        std::vector<size_t> order = {0, 1, 2, 3};
        // Starting from the sorted {0,1,2,3}, next_permutation visits all 24 orders, so every path
        // is checked in every slot position.
        do {
            std::vector<std::string> paths;
            for (size_t i : order) {
                paths.push_back(source[i]);
            }
            const AllResult all = GetAll(paths);
            // The count stays 3 in every order because /notmounted never yields a record.
            ASSERT_EQ(all.made, 3);
            ASSERT_EQ(all.slots.size(), paths.size());
            for (size_t i = 0; i < paths.size(); ++i) {
                if (paths[i] == "/notmounted") {
                    EXPECT_EQ(all.slots[i], nullptr);
                    continue;
                }
                ASSERT_NE(all.slots[i], nullptr) << paths[i];
                EXPECT_EQ(all.slots[i]->path, paths[i]);
                EXPECT_EQ("src-" + paths[i].substr(1), all.slots[i]->device);
                // paths[i][1] is the letter after the slash: 'a' gives 64, 'b' 128 and 'c' 192
                // KiB, matching the size options above.
                const uint64_t kib = 64 * static_cast<uint64_t>(paths[i][1] - 'a' + 1);
                EXPECT_EQ(all.slots[i]->totalBytes, kib * KiB) << paths[i];
            }
        } while (std::next_permutation(order.begin(), order.end()));
    }));
}

TEST(FSInfoGetAll, EmptyListAndMissingArguments) {
    // The 0x1 seed shows that a null list both returns -1 and clears the output array pointer.
    FS_INFO **array = reinterpret_cast<FS_INFO **>(0x1);
    EXPECT_EQ(FSInfoGetAll(nullptr, &array), -1);
    EXPECT_EQ(array, nullptr);
    vlibc::ListHolder list;
    EXPECT_EQ(FSInfoGetAll(list.get(), nullptr), -1);
    EXPECT_EQ(FSInfoGet("/", nullptr), -1);
    FS_INFO *info = reinterpret_cast<FS_INFO *>(0x1);
    EXPECT_EQ(FSInfoGet(nullptr, &info), -1);
    EXPECT_EQ(info, nullptr);
    // Freeing null must return without touching anything.
    FSInfoFree(nullptr);

    EXPECT_TRUE(testsupport::RunInPrivateRoot({}, [] {
        MountProc();
        vlibc::ListHolder empty;
        FS_INFO **slots = nullptr;
        // An empty list gives a count of 0 yet still hands back an array that the caller frees.
        EXPECT_EQ(FSInfoGetAll(empty.get(), &slots), 0);
        EXPECT_NE(slots, nullptr);  // an array, not the failure answer
        std::free(slots);
    }));
}

TEST(FSInfoGetAll, WithoutMountTableFailsAndLogs) {
    // MountProc is not called, so /proc/mounts is absent and FSInfoGet returns -1. It logs two
    // lines: first the open failure, then FSInfoGetAll's complaint about its null result.
    EXPECT_TRUE(testsupport::RunInPrivateRoot({}, [] {
        testsupport::SyslogCapture log;
        FS_INFO *info = reinterpret_cast<FS_INFO *>(0x1);
        EXPECT_EQ(FSInfoGet("/", &info), -1);
        EXPECT_EQ(info, nullptr);
        const auto lines = log.Take();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].priority, LOG_USER | LOG_ERR);
        EXPECT_TRUE(lines[0].text.starts_with("fs_info_get.cpp:")) << lines[0].text;
        EXPECT_TRUE(lines[0].text.ends_with(
            " Failed to open /proc/mounts, errno=No such file or directory"))
            << lines[0].text;
        EXPECT_TRUE(lines[1].text.ends_with(" FSInfoGetAll(): rgpFSInfo is NULL")) << lines[1].text;
    }));
}

TEST(FSGetFSAvailSize, FailuresGiveZero) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({}, [] {
        testsupport::SyslogCapture log;
        // A missing directory yields 0 without logging; only the null path writes "bad parameter".
        EXPECT_EQ(FSGetFSAvailSize("/no/such/dir"), 0u);
        EXPECT_EQ(FSGetFSAvailSize(nullptr), 0u);
        const auto lines = log.Take();
        ASSERT_EQ(lines.size(), 1u);  // only the missing argument is logged
        EXPECT_EQ(lines[0].priority, LOG_USER | LOG_ERR);
        EXPECT_TRUE(lines[0].text.starts_with("fs_get_fs_avail_size.cpp("));
        EXPECT_TRUE(lines[0].text.ends_with(")bad parameter")) << lines[0].text;
    }));
}

// ext2/ext3/ext4 images on loop devices: attached here, mounted in the child, detached
// when this scope ends whatever the child did.
class ExtMounts : public ::testing::Test {
  protected:
    // Runs once per suite. It makes one image per ext kind with that kind's mkfs in a temp dir,
    // which TearDownTestSuite removes.
    static void SetUpTestSuite() {
        images_ = std::make_unique<testsupport::TempDir>();
        for (const char *kind : {"ext2", "ext3", "ext4"}) {
            testsupport::MakeFsImage(Image(kind), ("/sbin/mkfs." + std::string(kind)).c_str(), 8);
        }
    }
    static void TearDownTestSuite() { images_.reset(); }
    static std::string Image(const std::string &kind) {
        return images_->path() + "/" + kind + ".img";
    }

    static std::unique_ptr<testsupport::TempDir> images_;
};
std::unique_ptr<testsupport::TempDir> ExtMounts::images_;

TEST_F(ExtMounts, TypeCodesAndReadOnly) {
    // Captured by reference into the child lambda, which mounts them inside the private root.
    testsupport::LoopDevice ext2(Image("ext2"));
    testsupport::LoopDevice ext3(Image("ext3"));
    testsupport::LoopDevice ext4(Image("ext4"));
    EXPECT_TRUE(testsupport::RunInPrivateRoot({}, [&] {
        MountProc();
        const std::string dev4 = testsupport::MountLoop(ext4, "/volume1", "ext4", 0);
        const std::string dev3 = testsupport::MountLoop(ext3, "/volume2", "ext3", 0);
        const std::string dev2 =
            testsupport::MountLoop(ext2, "/volumeUSB1/usbshare", "ext2", MS_RDONLY);

        // The list order differs from the mount order, so slot 0 is the read-only ext2 mount.
        const AllResult all = GetAll({"/volumeUSB1/usbshare", "/volume1", "/volume2"});
        ASSERT_EQ(all.made, 3);
        ASSERT_TRUE(all.slots[0] && all.slots[1] && all.slots[2]);
        // ext2 reports the ext3 code, as tmpfs does above; only ext4 has its own code here.
        EXPECT_EQ(all.slots[0]->fsType, FS_TYPE_EXT3);
        EXPECT_EQ(all.slots[0]->access, FS_ACCESS_RO);
        EXPECT_EQ(all.slots[0]->device, dev2);
        EXPECT_EQ(all.slots[1]->fsType, FS_TYPE_EXT4);
        EXPECT_EQ(all.slots[1]->access, FS_ACCESS_RW);
        EXPECT_EQ(all.slots[1]->device, dev4);
        EXPECT_EQ(all.slots[2]->fsType, FS_TYPE_EXT3);
        EXPECT_EQ(all.slots[2]->device, dev3);
        for (const auto &slot : all.slots) {
            // Filesystem metadata takes part of each image, so the total lands in a range rather
            // than at an exact figure.
            EXPECT_GT(slot->totalBytes, 4 * MiB) << slot->path;
            EXPECT_LE(slot->totalBytes, 8 * MiB) << slot->path;
            EXPECT_LE(slot->availBytes, slot->totalBytes) << slot->path;
            EXPECT_GT(slot->totalInodes, 0u) << slot->path;
        }

        // Free space follows what is written, to the KiB (1 KiB blocks on images this small).
        const uint64_t before = FSGetFSAvailSize("/volume2");
        // sync writes the file out so its blocks are counted before the second free-space query.
        WriteBytes("/volume2/data", 512 * KiB);
        ::sync();
        // GE rather than EQ because the file's metadata blocks add to its 512 KiB of data; >> 10
        // turns the byte drop into KiB.
        EXPECT_GE((before - FSGetFSAvailSize("/volume2")) >> 10, 512u);
    }));
}

}  // namespace
