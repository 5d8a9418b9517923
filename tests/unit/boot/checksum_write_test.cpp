/*
 * Tests UPDTWriteChecksum. It writes checksum.vela next to a file and returns 1 on success or 0 on
 * failure. Each test runs in a private root that holds a platform cksum, writes files under
 * /volume1, calls the function and splits the manifest into words. Those words are checked against
 * PosixCrc and RegularSample from the shared test utilities. Success cases also check that
 * VELAChecksumVerify accepts the result and that the working directory is unchanged. Failure cases
 * come from a parameter table: each setup builds a broken state and names the end of the syslog
 * line that should report it.
 */
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/checksum.h"
#include "tests/support/private_root_tools.h"
#include "tests/support/syslog_capture.h"
#include "tests/unit/boot/boot_test_util.h"
#include "vlibc/vlibc_raii.h"

namespace {

using boottest::Exists;
using boottest::PosixCrc;
using boottest::ReadFile;
using boottest::RegularSample;
using boottest::WriteFile;

// The volume directory made in every private root; VELAChecksumVerify is pointed at it to check
// what was written.
constexpr char kVolume[] = "/volume1";

::testing::AssertionResult InRoot(const std::function<void()> &body) {
    // The root gets "tmp" and "volume1", and the platform cksum is installed before the body runs,
    // so the command the function runs is present in every test.
    return testsupport::RunInPrivateRootWithTools({"tmp", "volume1"}, [&] {
        boottest::InstallPlatformCksum();
        body();
    });
}

std::string Cwd() {
    return std::filesystem::current_path().string();
}

// Splits on any whitespace, so a name holding a space comes back as two words;
// NamesAreNotCommandText counts on this when it expects six words.
std::vector<std::string> Words(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) {
        words.push_back(word);
    }
    return words;
}

// The one line written for `name` holding `content`, checked field by field against what
// the format demands: the command's checksum and size, the name, a position of size plus an
// offset inside the file, and that offset's sample sum.
void ExpectOneEntry(const std::string &manifest, const std::string &name,
                    const std::string &content) {
    ASSERT_FALSE(manifest.empty());
    // The only newline must be the last byte, so there is exactly one terminated entry; a stale
    // line left from an older manifest would add a second newline.
    EXPECT_EQ(manifest.find('\n'), manifest.size() - 1) << manifest;
    const std::vector<std::string> words = Words(manifest);
    ASSERT_EQ(words.size(), 5U) << manifest;
    EXPECT_EQ(words[0], std::to_string(PosixCrc(content)));
    EXPECT_EQ(words[1], std::to_string(content.size()));
    EXPECT_EQ(words[2], name);
    const int64_t size = static_cast<int64_t>(content.size());
    // The fourth field is size plus offset: for 5000 bytes and a field of 5123, the offset is 123,
    // and it must lie in [0, 5000).
    const int64_t offset = std::stoll(words[3]) - size;
    // An empty file has no byte to sample, so position equals the size, 0, and the sum is the same
    // fixed value cksum_sample_test expects for empty files.
    if (size == 0) {
        EXPECT_EQ(offset, 0);
        EXPECT_EQ(words[4], "2767");
        return;
    }
    EXPECT_GE(offset, 0);
    EXPECT_LT(offset, size);
    EXPECT_EQ(words[4], std::to_string(RegularSample(content, offset).sum));
}

TEST(WriteChecksum, WritesOneEntryThatVerifies) {
    EXPECT_TRUE(InRoot([] {
        const std::string content(5000, 'v');
        const std::string path = std::string(kVolume) + "/VelaUpgrade.tar";
        WriteFile(path, content);
        // A two-line manifest is already there, so the write must replace it rather than append;
        // ExpectOneEntry fails if either stale line survives.
        WriteFile(std::string(kVolume) + "/checksum.vela", "stale line one\nstale line two\n");
        testsupport::SyslogCapture log;
        EXPECT_EQ(UPDTWriteChecksum(path.c_str()), 1);
        // The private root is entered at "/", and the call must leave the caller there even though
        // it changes directory internally.
        EXPECT_EQ(Cwd(), "/");
        ExpectOneEntry(ReadFile(std::string(kVolume) + "/checksum.vela"), "VelaUpgrade.tar",
                       content);
        EXPECT_EQ(VELAChecksumVerify(kVolume), 0);
        bool written = false;
        for (const auto &line : log.Take()) {
            // Only the end of the line is matched because the text logged before it is not fixed
            // by this test.
            written |= line.text.ends_with(" checksum of " + path + " is written");
        }
        EXPECT_TRUE(written);
    }));
}

TEST(WriteChecksum, EmptyAndTinyFiles) {
    EXPECT_TRUE(InRoot([] {
        // Covers the empty file and files of a few bytes; the same path is rewritten each pass, so
        // each manifest must replace the one before it.
        for (const std::string content : {"", "a", "abc", "abcd"}) {
            SCOPED_TRACE("size " + std::to_string(content.size()));
            const std::string path = std::string(kVolume) + "/f";
            WriteFile(path, content);
            ASSERT_EQ(UPDTWriteChecksum(path.c_str()), 1);
            ExpectOneEntry(ReadFile(std::string(kVolume) + "/checksum.vela"), "f", content);
            EXPECT_EQ(VELAChecksumVerify(kVolume), 0);
        }
    }));
}

// A relative path is taken from where the caller stands, and the caller stays there.
TEST(WriteChecksum, RelativePath) {
    EXPECT_TRUE(InRoot([] {
        std::filesystem::create_directories("/work/stage/sub");
        WriteFile("/work/stage/sub/archive", "relative");
        // Standing in /work/stage, "sub/archive" resolves to the file, and the manifest must land
        // in sub beside it with only the base name inside.
        ASSERT_EQ(::chdir("/work/stage"), 0);
        EXPECT_EQ(UPDTWriteChecksum("sub/archive"), 1);
        EXPECT_EQ(Cwd(), "/work/stage");
        ExpectOneEntry(ReadFile("/work/stage/sub/checksum.vela"), "archive", "relative");
    }));
}

// Names reach cksum as one word and the manifest keeps them as they are; a leading "-" is
// given to cksum as "./-..." and the manifest names the same file that way.
TEST(WriteChecksum, NamesAreNotCommandText) {
    EXPECT_TRUE(InRoot([] {
        ASSERT_EQ(::chdir(kVolume), 0);
        WriteFile("a;touch x", "semicolon");
        // If the name reached a shell, "touch x" would run and create x in /volume1 or in "/"; the
        // two checks below see that neither exists.
        ASSERT_EQ(UPDTWriteChecksum("/volume1/a;touch x"), 1);
        const std::vector<std::string> words = Words(ReadFile("checksum.vela"));
        // Six words, because Words splits the space inside "a;touch x" into two.
        ASSERT_EQ(words.size(), 6U);
        EXPECT_EQ(words[2] + " " + words[3], "a;touch x");
        EXPECT_FALSE(Exists("/volume1/x"));
        EXPECT_FALSE(Exists("/x"));

        WriteFile("-rf", "dash");
        ASSERT_EQ(UPDTWriteChecksum("/volume1/-rf"), 1);
        // A file named "-rf" is recorded as "./-rf", and VELAChecksumVerify must still find it
        // under that name.
        ExpectOneEntry(ReadFile("checksum.vela"), "./-rf", "dash");
        EXPECT_EQ(VELAChecksumVerify(kVolume), 0);
    }));
}

// One failure case: a name for the test, a setup that builds the broken state and returns the path
// to pass, and the expected tail of the logged line.
struct WriteFailure {
    const char *name;
    std::function<std::string()> setup;  // returns the path to write for
    const char *message;                 // the end of the logged line
};

// Lets gtest show a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const WriteFailure &c, std::ostream *out) {
    *out << c.name;
}

class WriteChecksumFails : public ::testing::TestWithParam<WriteFailure> {};

// Every failure returns 0, logs its reason and leaves the caller where it was.
TEST_P(WriteChecksumFails, ReturnsZero) {
    const WriteFailure &c = GetParam();
    EXPECT_TRUE(InRoot([&] {
        const std::string path = c.setup();
        testsupport::SyslogCapture log;
        EXPECT_EQ(UPDTWriteChecksum(path.c_str()), 0);
        // Failures must restore the working directory too, including the case where the chdir
        // itself fails.
        EXPECT_EQ(Cwd(), "/");
        std::string lines;
        bool found = false;
        for (const auto &line : log.Take()) {
            lines += line.text + "\n";
            found |= line.text.ends_with(c.message);
        }
        EXPECT_TRUE(found) << "logged:\n" << lines;
    }));
}

const WriteFailure kFailures[] = {
    {.name = "missing_file",
     .setup = [] { return std::string(kVolume) + "/missing"; },
     .message = " /volume1/missing not exists!"},
    {.name = "missing_directory",
     .setup = [] { return std::string("/nowhere/file"); },
     .message = " Failed to chdir [No such file or directory]"},
    {.name = "directory_not_a_file",
     .setup =
         [] {
             // A directory passes as a path but is not a regular file, and it is reported with the
             // same "not exists!" message as a missing file.
             std::filesystem::create_directories("/volume1/dir");
             return std::string("/volume1/dir");
         },
     .message = " /volume1/dir not exists!"},
    {.name = "checksum_command_fails",
     .setup =
         [] {
             WriteFile("/volume1/file", "data");
             WriteFile("/tmp/failing-cksum", "#!/bin/sh\nexit 3\n", 0755);
             // Bind-mounts a script that exits 3 over /usr/bin/cksum; a wait status on Linux keeps
             // the exit code in the second byte, so 3 is logged as 768 (3 × 256).
             EXPECT_EQ(::mount("/tmp/failing-cksum", "/usr/bin/cksum", nullptr, MS_BIND, nullptr),
                       0);
             return std::string("/volume1/file");
         },
     .message = " cksum of file failed, status 768"},
    {.name = "manifest_cannot_be_created",
     .setup =
         [] {
             WriteFile("/volume1/file", "data");
             // A directory already sits at the manifest's path, so opening checksum.vela for
             // writing fails.
             std::filesystem::create_directories("/volume1/checksum.vela");
             return std::string("/volume1/file");
         },
     .message = " Failed to open file /volume1/checksum.vela"},
    // A manifest cut short is a failure, not a success with a line that can never verify.
    {.name = "volume_full",
     .setup =
         [] {
             // A 16 KiB tmpfs covers /volume1 so the volume can be filled without touching the
             // real root.
             EXPECT_EQ(::mount("tmpfs", "/volume1", "tmpfs", 0, "size=16k"), 0);
             WriteFile("/volume1/file", "data");
             vlibc::UniqueFd filler(::open("/volume1/filler", O_WRONLY | O_CREAT, 0600));
             const std::string block(4096, 'f');
             // Writes until write returns 0 or -1, which leaves no room on the volume, so the
             // manifest line comes out short.
             while (::write(filler.get(), block.data(), block.size()) > 0) {
             }
             return std::string("/volume1/file");
         },
     .message = " writing unequal bytes to file"},
};

// Names each instance after its case, e.g. Cases/WriteChecksumFails.ReturnsZero/missing_file.
INSTANTIATE_TEST_SUITE_P(Cases, WriteChecksumFails, ::testing::ValuesIn(kFailures),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

}  // namespace
