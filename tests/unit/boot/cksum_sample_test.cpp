/*
 * Tests VELACksumSample, which takes a path and an in/out position and reports a sampled offset,
 * that sample's sum and a size. It returns 0 or a VLIBC error code. An input position holds size
 * plus offset, the same form as a manifest's fourth field, and a negative one asks the function to
 * choose the offset. Sums for regular files are checked against RegularSample; links, devices,
 * FIFOs and empty files are checked against fixed values. Every call goes through Sample, which
 * seeds the outputs with a marker so a failed call can be seen to leave them unchanged.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "boot/checksum.h"
#include "tests/support/private_root.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/boot/boot_test_util.h"
#include "vlibc/vlibc_error.h"

namespace {

using boottest::RegularSample;
using boottest::WriteFile;

// The return code plus the three outputs; position is both what is passed in and what comes back.
struct Result {
    int rc;
    int64_t position;
    int64_t sum;
    int64_t size;
};

// Outputs start at a marker so that a failed call can be seen to leave them alone.
constexpr int64_t kUntouched = -12345;

Result Sample(const std::string &path, int64_t position) {
    // Position carries the input; sum and size start at kUntouched so any write to them shows.
    Result r{0, position, kUntouched, kUntouched};
    r.rc = VELACksumSample(path.c_str(), &r.position, &r.sum, &r.size);
    return r;
}

// Neighbouring bytes differ, so a sample taken at the wrong offset gives a different sum: byte 0
// is 200, byte 1 is 237, byte 2 is 274 mod 256 = 18.
std::string Content(size_t size) {
    std::string text(size, '\0');
    for (size_t i = 0; i < size; ++i) {
        text[i] = static_cast<char>(200 + i * 37);
    }
    return text;
}

// Every offset of files from 1 to 9 bytes and a larger one: the sum is the one computed
// here from the format's description, and the offset sampled gives the same sample when it
// is fed back, as a manifest written from it would.
TEST(CksumSample, RegularFilesAtEveryOffset) {
    testsupport::TempDir dir;
    for (size_t size : {1U, 2U, 3U, 4U, 5U, 6U, 7U, 9U, 300U}) {
        const std::string content = Content(size);
        const std::string path = dir.path() + "/f" + std::to_string(size);
        WriteFile(path, content);
        // Each offset is checked twice: first from RegularSample's position, then from the
        // returned offset fed back as size plus offset, the form a manifest stores.
        for (int64_t offset = 0; offset < static_cast<int64_t>(size); ++offset) {
            SCOPED_TRACE("size " + std::to_string(size) + " offset " + std::to_string(offset));
            const auto expected = RegularSample(content, offset);
            const Result r = Sample(path, expected.position);
            ASSERT_EQ(r.rc, 0);
            EXPECT_EQ(r.sum, expected.sum);
            EXPECT_EQ(r.size, static_cast<int64_t>(size));
            ASSERT_GE(r.position, 0);
            ASSERT_LT(r.position, static_cast<int64_t>(size));
            // Re-sampling from size plus the returned offset must pick the same offset and sum, or
            // a manifest written from the first call could never verify.
            const Result again = Sample(path, static_cast<int64_t>(size) + r.position);
            EXPECT_EQ(again.rc, 0);
            EXPECT_EQ(again.position, r.position);
            EXPECT_EQ(again.sum, r.sum);
        }
    }
}

TEST(CksumSample, SmallFilesAreSampledWhole) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/three";
    WriteFile(path, "\x01\x02\xff");
    // Position 5 is size 3 plus offset 2, yet the 3-byte file is summed whole from offset 0; 1 + 2
    // + 255 = 258 shows \xff is added as 255, not as -1.
    const Result r = Sample(path, 3 + 2);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.position, 0);
    EXPECT_EQ(r.sum, 1 + 2 + 255);
}

// A negative position picks an offset inside the file; feeding it back reproduces the sample.
TEST(CksumSample, NegativePositionChoosesAnOffsetThatReproduces) {
    testsupport::TempDir dir;
    const std::string content = Content(1000);
    const std::string path = dir.path() + "/big";
    WriteFile(path, content);
    std::vector<bool> seen(1000);
    // Across 200 draws on a 1000-byte file, each chosen offset must stay within 0..996 and
    // reproduce its sum when fed back.
    for (int i = 0; i < 200; ++i) {
        const Result r = Sample(path, -1);
        ASSERT_EQ(r.rc, 0);
        ASSERT_GE(r.position, 0);
        ASSERT_LE(r.position, 996);
        EXPECT_EQ(r.sum, RegularSample(content, r.position).sum);
        seen[static_cast<size_t>(r.position)] = true;
        const Result again = Sample(path, 1000 + r.position);
        EXPECT_EQ(again.position, r.position);
        EXPECT_EQ(again.sum, r.sum);
    }
    // Not one fixed offset.
    EXPECT_GT(std::count(seen.begin(), seen.end(), true), 10);
}

TEST(CksumSample, LinkIsMeasuredByItsTargetTextAndNeverRead) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/link";
    const std::string target = "no/such/target/file";
    // The link's target does not exist, so the call can only succeed if the target is never
    // opened; size is the length of the target text, 19, and position 26 gives offset 7.
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    const auto size = static_cast<int64_t>(target.size());
    const Result r = Sample(path, size + 7);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.size, size);
    EXPECT_EQ(r.position, 7);
    EXPECT_EQ(r.sum, 7);
}

TEST(CksumSample, Failures) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/file";
    WriteFile(path, Content(100));
    struct Case {
        const char *name;
        std::string path;
        int64_t position;
        int expected;
    };
    // Positions 99 and 0 are below the size 100; 600 asks for offset 500 past the end, which fails
    // at the read, as does a directory.
    const Case cases[] = {
        {"missing file", dir.path() + "/missing", 100, VLIBC_ERR_STAT},
        {"position below the size", path, 99, VLIBC_ERR_OUT_OF_RANGE},
        {"position zero", path, 0, VLIBC_ERR_OUT_OF_RANGE},
        {"offset past the end", path, 100 + 500, VLIBC_ERR_READ},
        {"directory", dir.path(), 1'000'000, VLIBC_ERR_READ},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = Sample(c.path, c.position);
        EXPECT_EQ(r.rc, c.expected);
        // On every failure the position is handed back as given, and sum and size keep their
        // marker.
        EXPECT_EQ(r.position, c.position);
        EXPECT_EQ(r.sum, kUntouched);
        EXPECT_EQ(r.size, kUntouched);
    }
    int64_t position = 0;
    int64_t value = 0;
    // Each of the four pointers is rejected when null.
    EXPECT_EQ(VELACksumSample(nullptr, &position, &value, &value), VLIBC_ERR_NO_ARGUMENT);
    EXPECT_EQ(VELACksumSample(path.c_str(), nullptr, &value, &value), VLIBC_ERR_NO_ARGUMENT);
    EXPECT_EQ(VELACksumSample(path.c_str(), &position, nullptr, &value), VLIBC_ERR_NO_ARGUMENT);
    EXPECT_EQ(VELACksumSample(path.c_str(), &position, &value, nullptr), VLIBC_ERR_NO_ARGUMENT);
}

// Devices, FIFOs and empty files: fixed values whatever position is asked for.
TEST(CksumSample, FixedValuesForFilesWithoutContent) {
    // The block device, character device and FIFO are made inside a private root with a "files"
    // directory.
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"files"}, [] {
        ASSERT_EQ(::mknod("/files/blk", S_IFBLK | 0600, makedev(7, 0)), 0);
        ASSERT_EQ(::mknod("/files/chr", S_IFCHR | 0600, makedev(1, 3)), 0);
        ASSERT_EQ(::mkfifo("/files/fifo", 0600), 0);
        WriteFile("/files/empty", "");
        struct Case {
            const char *path;
            int64_t offset;
            int64_t sum;
        };
        for (const Case &c : {Case{"/files/blk", 117, 2552}, Case{"/files/chr", 130, 1814},
                              Case{"/files/fifo", 51, 1824}, Case{"/files/empty", 0, 2767}}) {
            // A negative, zero or large position makes no difference: each kind of file gives its
            // fixed offset and sum, and size 0.
            for (int64_t position : {int64_t{-1}, int64_t{0}, int64_t{999}}) {
                SCOPED_TRACE(std::string(c.path) + " " + std::to_string(position));
                const Result r = Sample(c.path, position);
                EXPECT_EQ(r.rc, 0);
                EXPECT_EQ(r.position, c.offset);
                EXPECT_EQ(r.sum, c.sum);
                EXPECT_EQ(r.size, 0);
            }
        }
    }));
}

}  // namespace
