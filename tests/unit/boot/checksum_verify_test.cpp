#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "boot/checksum.h"
#include "tests/support/private_root_tools.h"
#include "tests/support/loop_device.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/boot/boot_test_util.h"
#include "vlibc/vlibc_error.h"
#include "vlibc/vlibc_raii.h"

namespace {

using boottest::Entry;
using boottest::Exists;
using boottest::PosixCrc;
using boottest::RegularSample;
using boottest::WriteFile;

// The directory every table case verifies; MakeFiles and WriteManifest default to it.
constexpr char kDir[] = "/data/patch";

// Codes are compared as text so a failed expectation prints them in hex, for example 0 as
// "0x0000".
std::string Hex(int code) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(code));
    return buf;
}

// Deterministic bytes, all values from 0 to 255 represented.
std::string Bytes(size_t count, unsigned seed) {
    std::string out(count, '\0');
    uint32_t x = seed * 2654435761U + 1;
    for (char &c : out) {
        // A linear congruential sequence started from seed. Each byte is bits 16 to 23 of the
        // state after one step, with the cast to char dropping the higher bits.
        x = x * 1103515245U + 12345U;
        c = static_cast<char>(x >> 16);
    }
    return out;
}

// 1000 bytes, so a sample at offsets 0 to 996 stays in place while offsets 997 to 999 move it
// back.
const std::string kKernel = Bytes(1000, 1);
// Shorter than a sample, so its window starts at 0 and covers only these two bytes.
const std::string kSmall = "ab";
// Six characters, the size a link's line gives.
constexpr char kLinkTarget[] = "zImage";

// One manifest line and what it adds to the trailer's totals.
struct Line {
    // A complete manifest line, ending in a line feed.
    std::string text;
    // Added to the trailer's size total.
    int64_t size;
    int64_t position;
    int64_t sum;
};

// The same computation as boottest::RegularEntry, kept here so that size, position and sum also
// come back for the trailer.
Line Regular(const std::string &name, const std::string &content, int64_t offset) {
    const auto sample = RegularSample(content, offset);
    const auto size = static_cast<int64_t>(content.size());
    return {Entry(std::to_string(PosixCrc(content)), size, name, sample.position, sample.sum), size,
            sample.position, sample.sum};
}
// The default offset 500 gives position 1500 and sums bytes 500 to 503.
Line Kernel(int64_t offset = 500) {
    return Regular("zImage", kKernel, offset);
}
Line Small() {
    // Offset 1 of "ab": position 2 + 1 = 3, and the sum is 97 + 98 = 195.
    return Regular("small", kSmall, 1);
}
Line Empty() {
    // An empty file has no byte to sample, so its position and sum are fixed values that
    // every_kind_of_file shows are accepted.
    return {Entry(std::to_string(PosixCrc("")), 0, "empty", 3, 2767), 0, 3, 2767};
}
// A link stands for its target text's length; its sample sum is the sample offset.
Line Link(int64_t offset = 2) {
    // Link(2) gives size 6, position 8 and sum 2.
    const int64_t size = sizeof kLinkTarget - 1;
    return {Entry("0", size, "link", size + offset, offset), size, size + offset, offset};
}
// Devices and FIFOs: the position is free, the sum fixed.
Line Special(const char *name, int64_t position, int64_t sum) {
    // Checksum and size are always 0 for these.
    return {Entry("0", 0, name, position, sum), 0, position, sum};
}
Line Fifo() {
    return Special("fifo", 7, 1824);
}
Line CharDevice(int64_t position = 5) {
    return Special("chr", position, 1814);
}
Line BlockDevice() {
    return Special("blk", 9, 2552);
}

std::string Join(const std::vector<Line> &lines) {
    std::string text;
    for (const Line &line : lines) {
        text += line.text;
    }
    return text;
}

struct Totals {
    int64_t size = 0;
    int64_t position = 0;
    int64_t sum = 0;
};
// Fields add up line by line, so a file listed twice counts twice.
Totals Sum(const std::vector<Line> &lines) {
    Totals totals;
    for (const Line &line : lines) {
        totals.size += line.size;
        totals.position += line.position;
        totals.sum += line.sum;
    }
    return totals;
}
// head lets cases vary the tag and its whitespace; the totals follow in the order size, position,
// sum.
std::string Trailer(const Totals &t, const std::string &head = "#Velacksum ") {
    return head + std::to_string(t.size) + " " + std::to_string(t.position) + " " +
           std::to_string(t.sum) + "\n";
}

std::vector<Line> AllKinds() {
    // One line for each kind of node MakeFiles creates, at default offsets; subdir is not listed.
    return {Kernel(), Small(), Empty(), Link(), Fifo(), CharDevice(), BlockDevice()};
}

// The files a manifest of kDir may list.
void MakeFiles(const std::string &dir = kDir) {
    // A failed ASSERT here returns only from MakeFiles, not from the test that called it.
    std::filesystem::create_directories(dir);
    WriteFile(dir + "/zImage", kKernel);
    WriteFile(dir + "/small", kSmall);
    WriteFile(dir + "/empty", "");
    ASSERT_EQ(::symlink(kLinkTarget, (dir + "/link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mknod((dir + "/chr").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod((dir + "/blk").c_str(), S_IFBLK | 0644, makedev(7, 0)), 0);
    // A directory no manifest lists, present in every table case.
    std::filesystem::create_directories(dir + "/subdir");
}

// Puts another program in the place of the checksum command.
void ReplaceCksum(const std::string &text, unsigned mode) {
    WriteFile("/tmp/other-cksum", text, mode);
    EXPECT_EQ(::mount("/tmp/other-cksum", "/usr/bin/cksum", nullptr, MS_BIND, nullptr), 0);
}

void WriteManifest(const std::string &text, const std::string &dir = kDir) {
    // Written under VELA_CHECKSUM_FILE in dir, replacing any earlier manifest.
    WriteFile(dir + "/" + VELA_CHECKSUM_FILE, text);
}

// Runs `body` in a private root whose platform tools include the checksum command.
::testing::AssertionResult InRoot(const std::function<void()> &body) {
    return testsupport::RunInPrivateRootWithTools({"tmp", "etc"}, [&] {
        boottest::InstallPlatformCksum();
        body();
    });
}

struct VerifyCase {
    // Also the generated test name, so it holds only letters, digits and underscores.
    const char *name;
    // Called only when the case runs, after MakeFiles.
    std::function<std::string()> manifest;
    // The code VELAChecksumVerify must return; 0 means the manifest verifies.
    int expected;
    // Run after the manifest is written: the file changes the manifest does not know of.
    std::function<void()> change = nullptr;
};

// Lets gtest print a parameter by its name rather than its bytes.
void PrintTo(const VerifyCase &c, std::ostream *out) {
    *out << c.name;
}

class VerifyManifest : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(VerifyManifest, ReturnsItsCode) {
    // The order is files, then manifest, then change, so a change can alter or remove what the
    // manifest was computed from.
    const VerifyCase &c = GetParam();
    EXPECT_TRUE(InRoot([&] {
        MakeFiles();
        WriteManifest(c.manifest());
        if (c.change) {
            c.change();
        }
        EXPECT_EQ(Hex(VELAChecksumVerify(kDir)), Hex(c.expected));
    }));
}

std::string WithLine(const Line &line, const std::string &field_text, size_t field) {
    // Replaces one whitespace-separated field of a line.
    std::vector<std::string> fields;
    std::string current;
    // Splits only on spaces and line feeds, which works because Entry uses single spaces and one
    // final line feed, and that line feed closes the last field. A Kernel line splits into
    // checksum, size, name, position and sum, numbered 0 to 4.
    for (char c : line.text) {
        if (c == ' ' || c == '\n') {
            fields.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    // field must be below the number of fields found.
    fields[field] = field_text;
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        // Rejoined with single spaces, and the caller's line feed is restored after.
        out += (i ? " " : "") + fields[i];
    }
    return out + "\n";
}

// Each manifest is computed for the files MakeFiles writes, so only the difference a case names
// decides its code.
const VerifyCase kCases[] = {
    {.name = "every_kind_of_file", .manifest = [] { return Join(AllKinds()); }, .expected = 0},
    {.name = "trailer_with_matching_totals_ends_reading",
     .manifest = [] { return Join(AllKinds()) + Trailer(Sum(AllKinds())) + "not an entry\n"; },
     .expected = 0},
    {.name = "trailer_with_tabs",
     .manifest = [] { return Join({Kernel()}) + Trailer(Sum({Kernel()}), "#\t Velacksum\t"); },
     .expected = 0},
    {.name = "last_entry_without_line_feed",
     .manifest =
         [] {
             std::string text = Join({Small(), Kernel()});
             // Drops the line feed after Kernel's line, the last entry.
             text.pop_back();
             return text;
         },
     .expected = 0},
    {.name = "file_listed_twice_counts_twice",
     .manifest =
         [] {
             // Offsets 500 and 7: the sizes total 2000 and the positions 1500 + 1007 = 2507.
             const std::vector<Line> lines{Kernel(), Kernel(7)};
             return Join(lines) + Trailer(Sum(lines));
         },
     .expected = 0},
    {.name = "device_position_is_ignored_but_totalled",
     .manifest =
         [] {
             // A char device at position 999 still verifies, and 999 enters the position total.
             const std::vector<Line> lines{CharDevice(999)};
             return Join(lines) + Trailer(Sum(lines));
         },
     .expected = 0},
    {.name = "text_after_fifth_field_is_ignored",
     .manifest =
         [] {
             std::string text = Kernel().text;
             // Inserted before the line feed, so the words follow the sum as sixth and later
             // fields.
             text.insert(text.size() - 1, " extra\twords");
             return text;
         },
     .expected = 0},
    {.name = "sample_near_the_end_moves_back",
     .manifest =
         [] {
             // Offsets 999 and 997 move the window back to 995 and 993, while 3 and 0 stay put;
             // the positions are 1999, 1997, 1003 and 1000.
             return Join({Kernel(999), Kernel(997), Kernel(3), Kernel(0)});
         },
     .expected = 0},
    {.name = "empty_manifest",
     .manifest = [] { return std::string(); },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "only_a_trailer",
     .manifest = [] { return std::string("#Velacksum 0 0 0\n"); },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "blank_first_line",
     .manifest = [] { return "\n" + Join({Kernel()}); },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "blank_line_between_entries",
     .manifest = [] { return Kernel().text + "\n" + Small().text; },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "comment_line",
     .manifest = [] { return Kernel().text + "# made by hand\n"; },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "trailer_with_other_tag",
     .manifest = [] { return Kernel().text + Trailer(Sum({Kernel()}), "#Velacksun "); },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "trailer_tag_in_other_case",
     .manifest = [] { return Kernel().text + Trailer(Sum({Kernel()}), "#velacksum "); },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "trailer_missing_a_number",
     .manifest =
         [] {
             const Totals t = Sum({Kernel()});
             // Only two numbers follow the tag.
             return Kernel().text + "#Velacksum " + std::to_string(t.size) + " " +
                    std::to_string(t.position) + "\n";
         },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "trailer_wrong_size_total",
     .manifest =
         [] {
             // In this case and the next two, one total is off by exactly one while the other two
             // are right.
             Totals t = Sum({Kernel()});
             ++t.size;
             return Kernel().text + Trailer(t);
         },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "trailer_wrong_position_total",
     .manifest =
         [] {
             Totals t = Sum({Kernel()});
             ++t.position;
             return Kernel().text + Trailer(t);
         },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "trailer_wrong_sum_total",
     .manifest =
         [] {
             Totals t = Sum({Kernel()});
             ++t.sum;
             return Kernel().text + Trailer(t);
         },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "checksum_with_leading_zero",
     .manifest = [] { return WithLine(Kernel(), "0" + std::to_string(PosixCrc(kKernel)), 0); },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "wrong_checksum",
     .manifest = [] { return WithLine(Kernel(), std::to_string(PosixCrc(kKernel) ^ 1U), 0); },
     .expected = VLIBC_ERR_MISMATCH},
    // The cut spills into the next field: the size is then taken for the name.
    {.name = "checksum_field_too_long",
     .manifest = [] { return WithLine(Kernel(), "1234567890123456", 0); },
     .expected = VLIBC_ERR_STAT},
    {.name = "size_with_leading_zero_differs_as_text",
     .manifest = [] { return WithLine(Kernel(), "01000", 1); },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "file_grew_but_sampled_bytes_did_not_change",
     .manifest = [] { return Kernel(10).text; },
     .expected = VLIBC_ERR_MISMATCH,
     .change = [] { WriteFile(std::string(kDir) + "/zImage", kKernel + "x"); }},
    {.name = "sample_sum_does_not_match",
     .manifest =
         [] {
             const Line line = Kernel();
             // Field 4 is the sample sum.
             return WithLine(line, std::to_string(line.sum + 1), 4);
         },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "sampled_bytes_changed",
     .manifest = [] { return Kernel(500).text; },
     .expected = VLIBC_ERR_MISMATCH,
     .change =
         [] {
             std::string changed = kKernel;
             // Byte 500 is inside the window of offset 500 (bytes 500 to 503), and the size stays
             // 1000.
             changed[500] = static_cast<char>(changed[500] + 1);
             WriteFile(std::string(kDir) + "/zImage", changed);
         }},
    {.name = "missing_file",
     .manifest = [] { return Kernel().text + Entry("1", 1, "gone", 2, 3); },
     .expected = VLIBC_ERR_STAT},
    {.name = "first_failure_ends_verification",
     .manifest = [] { return Entry("1", 1, "gone", 2, 3) + "\n"; },
     .expected = VLIBC_ERR_STAT},
    {.name = "missing_field",
     .manifest =
         [] {
             const Line line = Kernel();
             // Cutting at the last space drops the sum, which leaves four fields.
             return line.text.substr(0, line.text.rfind(' ')) + "\n";
         },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "position_below_size",
     .manifest = [] { return WithLine(Kernel(), "999", 3); },
     .expected = VLIBC_ERR_OUT_OF_RANGE},
    {.name = "position_beyond_the_end",
     .manifest = [] { return WithLine(Kernel(), "3000", 3); },
     .expected = VLIBC_ERR_READ},
    {.name = "position_not_a_number",
     .manifest = [] { return WithLine(Kernel(), "1500x", 3); },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "negative_position",
     .manifest = [] { return WithLine(Kernel(), "-1", 3); },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "link_with_wrong_size",
     .manifest = [] { return WithLine(Link(), "7", 1); },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "link_sum_other_than_offset",
     .manifest = [] { return WithLine(Link(2), "3", 4); },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "fifo_with_wrong_sum",
     .manifest = [] { return WithLine(Fifo(), "1814", 4); },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "device_with_checksum",
     .manifest = [] { return WithLine(CharDevice(), "1", 0); },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "device_with_size",
     .manifest = [] { return WithLine(BlockDevice(), "1", 1); },
     .expected = VLIBC_ERR_MISMATCH},
    {.name = "checksum_command_fails",
     .manifest = [] { return Kernel().text; },
     .expected = VLIBC_ERR_SYSTEM,
     .change = [] { ReplaceCksum("#!/bin/sh\necho '1 1000 zImage'\nexit 1\n", 0755); }},
    {.name = "checksum_command_cannot_run",
     .manifest = [] { return Kernel().text; },
     .expected = VLIBC_ERR_SYSTEM,
     .change = [] { ReplaceCksum("", 0644); }},
    {.name = "manifest_missing",
     .manifest = [] { return std::string(); },
     .expected = VLIBC_ERR_OPEN,
     .change = [] { std::filesystem::remove(std::string(kDir) + "/" + VELA_CHECKSUM_FILE); }},
};

// The case name becomes the test name.
INSTANTIATE_TEST_SUITE_P(Cases, VerifyManifest, ::testing::ValuesIn(kCases),
                         [](const auto &test_info) { return std::string(test_info.param.name); });

TEST(VerifyManifestArgument, MissingOrEmptyDirectory) {
    // Runs outside a private root; a null and an empty directory give the same code.
    EXPECT_EQ(Hex(VELAChecksumVerify(nullptr)), Hex(VLIBC_ERR_NO_ARGUMENT));
    EXPECT_EQ(Hex(VELAChecksumVerify("")), Hex(VLIBC_ERR_NO_ARGUMENT));
}

// Names are plain words to the checksum command, whatever shell or option syntax they hold.
TEST(VerifyManifestNames, ShellMetacharactersAndLeadingDash) {
    EXPECT_TRUE(InRoot([] {
        const std::vector<std::string> names{
            "a;touch${IFS}x", "$(touch${IFS}y)", "`touch${IFS}z`", "a|tee${IFS}w", "-rf", "--help"};
        const std::string dir = "-patch";  // relative to "/", where the body runs
        std::filesystem::create_directories(dir);
        std::string manifest;
        // Each name gets its own content and offset i, so no two lines share a sample.
        for (size_t i = 0; i < names.size(); ++i) {
            const std::string content = "content of " + names[i];
            WriteFile(dir + "/" + names[i], content);
            manifest += Regular(names[i], content, static_cast<int64_t>(i)).text;
        }
        WriteManifest(manifest, dir);
        EXPECT_EQ(Hex(VELAChecksumVerify(dir.c_str())), Hex(0));
        // A name handed to a shell would have created one of these, either at / or in dir.
        for (const char *made : {"x", "y", "z", "w"}) {
            EXPECT_FALSE(Exists(std::string("/") + made)) << made;
            EXPECT_FALSE(Exists(dir + "/" + made)) << made;
        }
    }));
}

TEST(VerifyManifestScratch, LinkUnderTheScratchNameIsReplacedNotFollowed) {
    EXPECT_TRUE(InRoot([] {
        MakeFiles();
        WriteManifest(Join({Kernel(), Fifo()}));
        WriteFile("/etc/victim", "keep\n");
        // The link points at a file that must keep its content, and the lstat below requires a
        // regular file to stand at the name afterwards.
        ASSERT_EQ(::symlink("/etc/victim", VELA_CKSUM_TMP_FILE), 0);
        EXPECT_EQ(Hex(VELAChecksumVerify(kDir)), Hex(0));
        EXPECT_EQ(boottest::ReadFile("/etc/victim"), "keep\n");
        struct stat st {};
        ASSERT_EQ(::lstat(VELA_CKSUM_TMP_FILE, &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Left in place, with the reference line of the last entry.
        EXPECT_EQ(boottest::ReadFile(VELA_CKSUM_TMP_FILE), "0 0\n");
    }));
}

// Whatever another user left under the scratch name gives way to a new file of ours:
// nobody else can rewrite the reference line, and a FIFO cannot block the verifier.
TEST(VerifyManifestScratch, AnythingPlantedUnderTheScratchNameIsReplaced) {
    const std::vector<std::pair<std::string, std::function<void()>>> planted = {
        {"fifo", [] { ASSERT_EQ(::mkfifo(VELA_CKSUM_TMP_FILE, 0666), 0); }},
        {"other user's file",
         [] {
             WriteFile(VELA_CKSUM_TMP_FILE, "forged 1\n");
             ASSERT_EQ(::chown(VELA_CKSUM_TMP_FILE, 1000, 1000), 0);
             ASSERT_EQ(::chmod(VELA_CKSUM_TMP_FILE, 0666), 0);
         }},
        {"empty directory", [] { ASSERT_EQ(::mkdir(VELA_CKSUM_TMP_FILE, 0777), 0); }},
        {"dangling link", [] { ASSERT_EQ(::symlink("/nowhere", VELA_CKSUM_TMP_FILE), 0); }},
    };
    for (const auto &[what, plant] : planted) {
        SCOPED_TRACE(what);
        // Each plant gets its own InRoot call, with fresh files and manifest.
        EXPECT_TRUE(InRoot([&] {
            MakeFiles();
            WriteManifest(Kernel().text);
            plant();
            EXPECT_EQ(Hex(VELAChecksumVerify(kDir)), Hex(0));
            struct stat st {};
            ASSERT_EQ(::lstat(VELA_CKSUM_TMP_FILE, &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            // Uid 0 and mode 0600 show a file the verifier made anew, rather than the planted one
            // taken over.
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            // The dangling link's target must not have been created through it.
            EXPECT_FALSE(Exists("/nowhere"));
        }));
    }
}

TEST(VerifyManifestScratch, CannotCreateScratchFile) {
    EXPECT_TRUE(InRoot([] {
        MakeFiles();
        WriteManifest(Kernel().text);
        // A directory that is not empty cannot be taken away.
        ASSERT_EQ(::mkdir(VELA_CKSUM_TMP_FILE, 0755), 0);
        WriteFile(std::string(VELA_CKSUM_TMP_FILE) + "/inside", "x");
        // A name that cannot be cleared ends in VLIBC_ERR_SYSTEM before any entry is checked
        // against a reference.
        EXPECT_EQ(Hex(VELAChecksumVerify(kDir)), Hex(VLIBC_ERR_SYSTEM));
    }));
}

// A full /tmp: the command's output cannot be copied (0x0B00), a fixed line cannot be
// written (0x8100).
TEST(VerifyManifestScratch, ScratchFileSystemFull) {
    EXPECT_TRUE(InRoot([] {
        MakeFiles();
        // A 16 KiB tmpfs covers /tmp and is filled below, so that no new data fits.
        ASSERT_EQ(::mount("tmpfs", "/tmp", "tmpfs", 0, "size=16k"), 0);
        {
            vlibc::UniqueFd filler(::open("/tmp/filler", O_WRONLY | O_CREAT, 0600));
            const std::string block(4096, 'f');
            // Writes until the file system refuses; the scope then closes the filler, which keeps
            // its blocks.
            while (::write(filler.get(), block.data(), block.size()) > 0) {
            }
        }
        WriteManifest(Kernel().text);
        EXPECT_EQ(Hex(VELAChecksumVerify(kDir)), Hex(VLIBC_ERR_WRITE));
        // A FIFO's line needs no command output, only the fixed line in the scratch file.
        WriteManifest(Fifo().text);
        EXPECT_EQ(Hex(VELAChecksumVerify(kDir)), Hex(VLIBC_ERR_SYSTEM));
        ::umount("/tmp");
    }));
}

// Manifests on a small ext2 filesystem on a loop device, where reads and seeks can fail.
class VerifyOnExt2 : public ::testing::Test {
  protected:
    // What the test puts into source_ is copied into the image (1 KiB blocks).
    void SetUp() override {
        source_ = scratch_.path() + "/source";
        image_ = scratch_.path() + "/ext2.img";
        std::filesystem::create_directories(source_);
    }
    // Call after filling source_. mkfs.ext2 -d copies its contents into a 4096 KiB image, and only
    // then is the loop device attached.
    void MakeImage() {
        boottest::MakeImage(image_, 4096,
                            {"/usr/sbin/mkfs.ext2", "-q", "-F", "-b", "1024", "-d", source_});
        loop_.emplace(image_);
    }

    testsupport::TempDir scratch_;
    std::string source_;
    std::string image_;
    // Empty until MakeImage attaches the image.
    std::optional<testsupport::LoopDevice> loop_;
};

constexpr char kExt2Mount[] = "/mnt";

// Inside the root: a node for the device and its mount at kExt2Mount, without read-ahead so
// that each page of a file is read on its own. Unmounts and restores the read-ahead at the
// end of the scope.
class Ext2Mount {
  public:
    // Uses EXPECT rather than ASSERT because fatal gtest assertions cannot be used in a
    // constructor; callers check ok() instead.
    explicit Ext2Mount(const testsupport::LoopDevice &loop) {
        std::filesystem::create_directories("/devices");
        EXPECT_EQ(::mount("devices", "/devices", "tmpfs", 0, nullptr), 0);
        // A block node with the loop device's number, on a tmpfs mounted for it.
        EXPECT_EQ(::mknod("/devices/ext2", S_IFBLK | 0600, loop.dev()), 0);
        device_.reset(::open("/devices/ext2", O_RDWR | O_CLOEXEC));
        EXPECT_TRUE(device_);
        // The old read-ahead is saved for the destructor before being set to 0.
        EXPECT_EQ(::ioctl(device_.get(), BLKRAGET, &read_ahead_), 0);
        EXPECT_EQ(::ioctl(device_.get(), BLKRASET, 0UL), 0);
        std::filesystem::create_directories(kExt2Mount);
        mounted_ = ::mount("/devices/ext2", kExt2Mount, "ext2", 0, nullptr) == 0;
        EXPECT_TRUE(mounted_);
    }
    Ext2Mount(const Ext2Mount &) = delete;
    Ext2Mount &operator=(const Ext2Mount &) = delete;
    ~Ext2Mount() {
        ::umount(kExt2Mount);
        ::ioctl(device_.get(), BLKRASET, read_ahead_);
    }
    bool ok() const { return device_ && mounted_; }
    int device() const { return device_.get(); }

  private:
    vlibc::UniqueFd device_;
    long read_ahead_ = 0;
    bool mounted_ = false;
};

// A read error in the middle of the manifest must not pass as its end.
TEST_F(VerifyOnExt2, ReadErrorFailsVerification) {
    // Entries of 16 bytes, 256 to a page: the error falls exactly between two lines.
    const std::string line = "0 6 link 6 0";
    // Each line is padded with spaces to 15 characters plus the line feed, so 512 lines fill 8192
    // bytes, two 4096-byte pages.
    const std::string padded = line + std::string(15 - line.size(), ' ') + "\n";
    ASSERT_EQ(padded.size(), 16U);
    std::string manifest;
    for (int i = 0; i < 512; ++i) {
        manifest += padded;
    }
    WriteFile(source_ + "/" + VELA_CHECKSUM_FILE, manifest);
    ASSERT_EQ(::symlink(kLinkTarget, (source_ + "/link").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(MakeImage());
    // The image file itself, opened outside the root so that its descriptor can shrink the device
    // later from inside.
    vlibc::UniqueFd backing(::open(image_.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(backing);
    const int backing_fd = backing.get();

    EXPECT_TRUE(InRoot([&] {
        Ext2Mount ext2(*loop_);
        ASSERT_TRUE(ext2.ok());
        // Verifies while the whole manifest is readable.
        ASSERT_EQ(Hex(VELAChecksumVerify(kExt2Mount)), Hex(0));
        // Unmounting and mounting again drops the manifest's cached pages, so the next
        // verification reads them from the device.
        ASSERT_EQ(::umount(kExt2Mount), 0);
        ASSERT_EQ(::mount("/devices/ext2", kExt2Mount, "ext2", 0, nullptr), 0);

        // Cut the device at the manifest's second page.
        vlibc::UniqueFd manifest_fd(
            ::open((std::string(kExt2Mount) + "/" + VELA_CHECKSUM_FILE).c_str(), O_RDONLY));
        // With 1 KiB blocks, logical block 4 starts at byte 4096, the manifest's second page;
        // FIBMAP turns it into that block's number on the device.
        int block = 4;
        ASSERT_EQ(::ioctl(manifest_fd.get(), FIBMAP, &block), 0);
        ASSERT_GT(block, 0);
        // The image now ends where that block begins, and LOOP_SET_CAPACITY makes the loop device
        // take the new size. The first page still reads, and the second fails.
        ASSERT_EQ(::ftruncate(backing_fd, static_cast<off_t>(block) * 1024), 0);
        ASSERT_EQ(::ioctl(ext2.device(), LOOP_SET_CAPACITY, 0), 0);

        EXPECT_EQ(Hex(VELAChecksumVerify(kExt2Mount)), Hex(VLIBC_ERR_READ));
    }));
}

TEST_F(VerifyOnExt2, SeekBeyondTheLargestFileFails) {
    const std::string content = "abcdefgh";
    // Size 8 and the CRC match the file, so only the position, 8 plus an offset of 100000000000,
    // is out of reach.
    WriteFile(source_ + "/r", content);
    // An offset no file on this filesystem can reach.
    WriteFile(source_ + "/" + VELA_CHECKSUM_FILE,
              Entry(std::to_string(PosixCrc(content)), 8, "r", 8 + 100'000'000'000LL, 0));
    ASSERT_NO_FATAL_FAILURE(MakeImage());

    EXPECT_TRUE(InRoot([&] {
        Ext2Mount ext2(*loop_);
        ASSERT_TRUE(ext2.ok());
        // The seek to that offset fails, which the verifier reports as VLIBC_ERR_SEEK rather than
        // as a read error.
        EXPECT_EQ(Hex(VELAChecksumVerify(kExt2Mount)), Hex(VLIBC_ERR_SEEK));
    }));
}

}  // namespace
