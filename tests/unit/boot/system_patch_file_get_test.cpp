/*
 * Tests VELASystemPatchFileGet, which lists the names of regular files in a directory into an
 * array of fixed-size name slots and reports how many it filled. Before each test the fixture
 * fills every slot byte with '#', so UntouchedFrom can show that nothing was written past the
 * slots used. Get passes the array size in bytes, not a count of slots. Listed reads back count_
 * names, sorted. The tests expect 0 when every name fits, -7 when they don't, -1 for bad arguments
 * and -5 for a missing directory.
 */
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/system/system.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/boot/boot_test_util.h"

namespace {

using boottest::WriteFile;
using Slot = char[VELA_PATCH_NAME_SLOT];

constexpr int kSlots = 8;

class PatchFileGet : public ::testing::Test {
  protected:
    // '#' marks every byte the function has not written.
    void SetUp() override { std::memset(slots_, '#', sizeof slots_); }
    void Touch(const std::string &name) { WriteFile(dir_.path() + "/" + name, name); }
    // bytes is a byte size, so a tail shorter than one slot does not count as a slot.
    int Get(size_t bytes) {
        return VELASystemPatchFileGet(dir_.path().c_str(), slots_, bytes, &count_);
    }
    std::vector<std::string> Listed() const {
        std::vector<std::string> names;
        for (int i = 0; i < count_; ++i) {
            names.emplace_back(slots_[i]);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    // Bytes from `from` on were never written.
    bool UntouchedFrom(size_t from) const {
        const char *bytes = &slots_[0][0];
        return std::all_of(bytes + from, bytes + sizeof slots_, [](char c) { return c == '#'; });
    }

    testsupport::TempDir dir_;
    Slot slots_[kSlots];
    // Starts at -1 so a call that never sets the count can be told apart from one that sets 0.
    int count_ = -1;
};

TEST_F(PatchFileGet, ListsRegularFilesOtherThanThePatchsOwn) {
    for (const char *name :
         {"hda1.tgz", "indexdb.txz", "velahdpack_img.txz", "checksum.vela", "Velanova.sig",
          "RedBoot.msys", "zImage", "rd.gz", "VERSION", "a;touch x"}) {
        Touch(name);
    }
    std::filesystem::create_directories(dir_.path() + "/packages");
    ASSERT_EQ(::symlink("zImage", (dir_.path() + "/link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir_.path() + "/fifo").c_str(), 0600), 0);

    EXPECT_EQ(Get(sizeof slots_), 0);
    // The patch's own files, the directory, the symlink and the FIFO are all left out; std::sort
    // puts the capital "VERSION" first.
    EXPECT_EQ(Listed(), (std::vector<std::string>{"VERSION", "a;touch x", "rd.gz", "zImage"}));
}

TEST_F(PatchFileGet, SlotsFilledExactly) {
    for (int i = 0; i < 3; ++i) {
        Touch("file" + std::to_string(i));
    }
    // Three names fill exactly three slots; the remaining five stay untouched.
    EXPECT_EQ(Get(3 * VELA_PATCH_NAME_SLOT), 0);
    EXPECT_EQ(count_, 3);
    EXPECT_TRUE(UntouchedFrom(3 * VELA_PATCH_NAME_SLOT));
}

TEST_F(PatchFileGet, MoreNamesThanSlots) {
    for (int i = 0; i < 4; ++i) {
        Touch("file" + std::to_string(i));
    }
    // Four names and three slots: -7, three slots filled and nothing written beyond them.
    EXPECT_EQ(Get(3 * VELA_PATCH_NAME_SLOT), -7);
    EXPECT_EQ(count_, 3);
    EXPECT_TRUE(UntouchedFrom(3 * VELA_PATCH_NAME_SLOT));
}

// A partial slot at the end of the array is never written into.
TEST_F(PatchFileGet, SizeThatIsNotWholeSlots) {
    Touch("first");
    Touch("second");
    // One whole slot plus 36 bytes gives room for one name, so the second file yields -7 and the
    // 36 bytes stay '#'.
    EXPECT_EQ(Get(VELA_PATCH_NAME_SLOT + 36), -7);
    EXPECT_EQ(count_, 1);
    EXPECT_TRUE(UntouchedFrom(VELA_PATCH_NAME_SLOT));
}

// A name is never cut to fit: the cut name would be another file's, or nobody's.
TEST_F(PatchFileGet, NameLongerThanASlot) {
    // VELA_PATCH_NAME_SLOT - 1 characters plus the terminator fill a slot exactly.
    const std::string longest(VELA_PATCH_NAME_SLOT - 1, 'n');
    Touch(longest);
    EXPECT_EQ(Get(sizeof slots_), 0);
    EXPECT_EQ(Listed(), std::vector<std::string>{longest});

    Touch(longest + "x");
    // One more character no longer fits, so the call returns -7; whatever slots were filled hold
    // only the name that fits.
    EXPECT_EQ(Get(sizeof slots_), -7);
    for (int i = 0; i < count_; ++i) {
        EXPECT_EQ(std::string(slots_[i]), longest);
    }
}

TEST_F(PatchFileGet, BadArguments) {
    EXPECT_EQ(VELASystemPatchFileGet(nullptr, slots_, sizeof slots_, &count_), -1);
    EXPECT_EQ(VELASystemPatchFileGet(dir_.path().c_str(), nullptr, sizeof slots_, &count_), -1);
    EXPECT_EQ(VELASystemPatchFileGet(dir_.path().c_str(), slots_, 0, &count_), -1);
    EXPECT_EQ(VELASystemPatchFileGet(dir_.path().c_str(), slots_, sizeof slots_, nullptr), -1);
    EXPECT_EQ(
        VELASystemPatchFileGet((dir_.path() + "/missing").c_str(), slots_, sizeof slots_, &count_),
        -5);
    // None of the rejected calls writes a single byte into the slots.
    EXPECT_TRUE(UntouchedFrom(0));
}

}  // namespace
