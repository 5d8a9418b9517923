#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "boot/checksum.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/boot/boot_test_util.h"
#include "vlibc/vlibc_error.h"

namespace {

using boottest::Exists;
using boottest::ReadFile;
using boottest::WriteFile;

constexpr char kManifest[] =
    "111 10 zImage 15 40\n"
    "222 20 ZIMAGE.old 25 50\n"
    "333 30 rd.gz 35 60\n"
    "444 40 rdXgz 45 70\n"
    "555 50 -v 55 80\n"
    "666 60 a;touch x 65 90\n";

class Extract : public ::testing::Test {
  protected:
    void SetUp() override { WriteFile(manifest_, kManifest); }
    int Run(const std::string &key, int mode, const std::string &manifest) {
        return VELAChecksumExtract(key.c_str(), manifest.c_str(), target_.c_str(), mode);
    }
    int Run(const std::string &key, int mode = VELA_CKSUM_EXTRACT_APPEND) {
        return Run(key, mode, manifest_);
    }

    testsupport::TempDir dir_;
    std::string manifest_ = dir_.path() + "/checksum.vela";
    std::string target_ = dir_.path() + "/checksum.vela.tmp";
};

// Case-insensitive, anywhere in the line, the key a basic regular expression.
TEST_F(Extract, AppendsEveryMatchingLine) {
    WriteFile(target_, "kept\n");
    EXPECT_EQ(Run("zimage"), 0);
    EXPECT_EQ(Run("rd.gz"), 0);
    EXPECT_EQ(ReadFile(target_),
              "kept\n"
              "111 10 zImage 15 40\n222 20 ZIMAGE.old 25 50\n"
              "333 30 rd.gz 35 60\n444 40 rdXgz 45 70\n");
}

TEST_F(Extract, ReplaceModeKeepsOnlyTheExtractedLines) {
    WriteFile(target_, "old content\n");
    EXPECT_EQ(Run("rdxgz", VELA_CKSUM_EXTRACT_REPLACE), 0);
    EXPECT_EQ(ReadFile(target_), "444 40 rdXgz 45 70\n");
}

// Replacing creates the target; adding to one that is gone fails rather than start over
// with the lines collected so far lost.
TEST_F(Extract, OnlyReplacingCreatesTheTarget) {
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(Run("zImage.old"), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_OPEN);
    EXPECT_FALSE(Exists(target_));
    EXPECT_EQ(Run("zImage.old", VELA_CKSUM_EXTRACT_REPLACE), 0);
    EXPECT_EQ(ReadFile(target_), "222 20 ZIMAGE.old 25 50\n");
}

// grep's status is the caller's: 1 when no line matches, 2 when the manifest is missing.
TEST_F(Extract, FailuresAreGrepStatus) {
    WriteFile(target_, "kept\n");
    EXPECT_EQ(Run("vendor"), 1);
    EXPECT_EQ(Run("zImage", VELA_CKSUM_EXTRACT_APPEND, dir_.path() + "/missing"), 2);
    EXPECT_EQ(ReadFile(target_), "kept\n");
}

// A key is a pattern, never an option or shell text.
TEST_F(Extract, KeysAreOnlyPatterns) {
    WriteFile(target_, "");
    EXPECT_EQ(Run("-v"), 0);
    EXPECT_EQ(Run("a;touch x"), 0);
    EXPECT_EQ(ReadFile(target_), "555 50 -v 55 80\n666 60 a;touch x 65 90\n");
    EXPECT_FALSE(Exists("x"));
    EXPECT_FALSE(Exists(dir_.path() + "/x"));
}

// A manifest named like an option, relative to the working directory.
TEST_F(Extract, ManifestNameStartingWithDash) {
    WriteFile(dir_.path() + "/-f", kManifest);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // In a child: the working directory is the whole process's.
        const bool ok = ::chdir(dir_.path().c_str()) == 0 &&
                        VELAChecksumExtract("rd.gz", "-f", "out", VELA_CKSUM_EXTRACT_REPLACE) == 0;
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ReadFile(dir_.path() + "/out"), "333 30 rd.gz 35 60\n444 40 rdXgz 45 70\n");
}

// Only a regular file of ours is added to: a link, a FIFO or another user's file under the
// target's name fails an append (its collected lines are gone) and gives way to a new file
// of ours (mode 0600) when replacing; a link's target is kept either way.
TEST_F(Extract, AnythingPlantedUnderTheTargetNameIsReplaced) {
    const std::string victim = dir_.path() + "/victim";
    WriteFile(victim, "keep\n");
    const std::vector<std::pair<std::string, std::function<void()>>> planted = {
        {"link", [&] { ASSERT_EQ(::symlink(victim.c_str(), target_.c_str()), 0); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(target_.c_str(), 0666), 0); }},
        {"other user's file",
         [&] {
             WriteFile(target_, "999 9 rd.gz 1 1\n");
             ASSERT_EQ(::chown(target_.c_str(), 1000, 1000), 0);
         }},
    };
    for (const auto &[what, plant] : planted) {
        for (int mode : {VELA_CKSUM_EXTRACT_APPEND, VELA_CKSUM_EXTRACT_REPLACE}) {
            SCOPED_TRACE(what + " mode " + std::to_string(mode));
            std::remove(target_.c_str());
            plant();
            if (mode == VELA_CKSUM_EXTRACT_APPEND) {
                EXPECT_EQ(Run("rd.gz", mode), -1);
                EXPECT_EQ(ReadFile(victim), "keep\n");
                continue;
            }
            EXPECT_EQ(Run("rd.gz", mode), 0);
            EXPECT_EQ(ReadFile(victim), "keep\n");
            EXPECT_EQ(ReadFile(target_), "333 30 rd.gz 35 60\n444 40 rdXgz 45 70\n");
            struct stat st {};
            ASSERT_EQ(::lstat(target_.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
    }
}

TEST_F(Extract, BadArguments) {
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(Run(""), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(VELAChecksumExtract(nullptr, manifest_.c_str(), target_.c_str(), 0), -1);
    EXPECT_EQ(VELAChecksumExtract("zImage", nullptr, target_.c_str(), 0), -1);
    EXPECT_EQ(VELAChecksumExtract("zImage", manifest_.c_str(), nullptr, 0), -1);
    EXPECT_EQ(Run("zImage", 7), -1);
    EXPECT_FALSE(Exists(target_));

    EXPECT_EQ(VELAChecksumExtract("zImage", manifest_.c_str(),
                                  (dir_.path() + "/no/such/dir/out").c_str(), 0),
              -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_OPEN);
}

}  // namespace
