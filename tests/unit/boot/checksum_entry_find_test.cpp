#include <string>

#include <gtest/gtest.h>

#include "boot/checksum.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/boot/boot_test_util.h"
#include "vlibc/vlibc_error.h"

namespace {

using boottest::WriteFile;

class EntryFind : public ::testing::Test {
  protected:
    int Find(const std::string &name, VELAChecksumEntry *entry = nullptr) {
        return VELAChecksumEntryFind(manifest_.c_str(), name.c_str(), entry);
    }

    testsupport::TempDir dir_;
    std::string manifest_ = dir_.path() + "/checksum.vela";
};

// Only the name field counts: lines that merely mention the name (as a grep brings them)
// are passed over, and the first entry that names it wins.
TEST_F(EntryFind, MatchesTheNameFieldExactly) {
    WriteFile(manifest_,
              "111 10 ZIMAGE.sig 15 40\n"
              "222 20 zimage 25 50\n"
              "#Velacksum 1 2 3\n"
              " \t333\t30  zImage 35 60\n"
              "444 40 zImage 45 70\n"
              "555 50 rd.gz");
    VELAChecksumEntry entry{};
    EXPECT_EQ(Find("zImage", &entry), 1);
    EXPECT_STREQ(entry.checksum, "333");
    EXPECT_STREQ(entry.size, "30");
    EXPECT_EQ(Find("rd.gz", &entry), 1);
    EXPECT_STREQ(entry.checksum, "555");
    EXPECT_EQ(Find("vendor"), 0);
    EXPECT_EQ(Find("rd"), 0);
}

TEST_F(EntryFind, EmptyManifestListsNothing) {
    WriteFile(manifest_, "");
    EXPECT_EQ(Find("zImage"), 0);
}

TEST_F(EntryFind, UnreadableManifestIsAnError) {
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(Find("zImage"), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_OPEN);
    // A directory opens but cannot be read.
    EXPECT_EQ(VELAChecksumEntryFind(dir_.path().c_str(), "zImage", nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_READ);
    EXPECT_EQ(VELAChecksumEntryFind(nullptr, "zImage", nullptr), -1);
    WriteFile(manifest_, "1 2 zImage 3 4\n");
    EXPECT_EQ(Find(""), -1);
}

}  // namespace
