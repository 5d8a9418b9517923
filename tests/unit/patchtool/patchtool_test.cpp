/*
 * Exercises the updater-patch helpers in vela::patchtool: the progress line written to a terminal,
 * the running CRC, KiB rounding, edits of a VERSION file, the upgrade-path report, manifest lines
 * and their verifier, ustar header checks, the streaming tar walk, and the escaping of text that
 * is not UTF-8. Most tests work in a temporary directory, or on a pipe whose read end collects
 * what was written. The tar tests build their archives in memory from TarHeader.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "tools/updater_patch/patchtool.h"
#include "vlibc/vlibc_error.h"

namespace {

using namespace vela::patchtool;

// Binary mode writes the text byte for byte, with no line-ending translation.
void Write(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// CRC of a whole string in one Update; the reference that the piecewise and manifest checks
// compare against.
uint32_t CrcOf(const std::string &text) {
    PosixCrc crc;
    crc.Update(reinterpret_cast<const unsigned char *>(text.data()), text.size());
    return crc.Value();
}

// Everything written to the write end of a pipe so far (the write end is closed first).
std::string Drain(int (&fds)[2]) {
    ::close(fds[1]);
    // The write end is closed first, so read returns 0 once the pipe is empty; with it still open
    // the loop would block.
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
        all.append(buf, static_cast<size_t>(n));
    }
    ::close(fds[0]);
    return all;
}

TEST(ProgressLineTest, RewritesOneLineInPlaceAndClearsIt) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        // true makes the line behave as if the descriptor were a terminal.
        ProgressLine line(fds[1], true);
        line.Show("hda1.tgz: decoding: 1 of 40 MiB (2 %)");
        line.Show("checksum.vela: zImage");
    }  // cleared when it goes
    // Each Show starts with a carriage return and erase-to-end-of-line, then the prefix, the text
    // and the elapsed time (0:00 this early); going out of scope writes one more erase.
    EXPECT_EQ(Drain(fds),
              "\r\033[Kupdater-patch build: hda1.tgz: decoding: 1 of 40 MiB (2 %); 0:00 elapsed"
              "\r\033[Kupdater-patch build: checksum.vela: zImage; 0:00 elapsed"
              "\r\033[K");
}

TEST(ProgressLineTest, WritesNothingWhenNotATerminal) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        // false means Show, Clear and ProgressRun write nothing, yet ProgressRun still returns
        // what the work returned.
        ProgressLine line(fds[1], false);
        line.Show("hda1.tgz: decoding");
        line.Clear();
        EXPECT_EQ(ProgressRun(
                      &line, [] { return 7; }, [] { return std::string("never"); }),
                  7);
    }
    EXPECT_EQ(Drain(fds), "");
}

TEST(ProgressLineTest, ShowsTheStatusWhileTheWorkRunsAndReturnsItsResult) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::atomic<int> asked{0};
    {
        ProgressLine line(fds[1], true);
        // The work ends once the line has been shown twice: no waiting for time.
        const int result = ProgressRun(
            &line,
            [&] {
                // The work waits until status has been asked twice, so the test only finishes if
                // status is polled while the work is still running; asked is atomic because both
                // sides touch it at once.
                while (asked.load() < 2) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                return 3;
            },
            [&] { return "step " + std::to_string(++asked); });
        EXPECT_EQ(result, 3);
    }
    const std::string out = Drain(fds);
    EXPECT_NE(out.find("updater-patch build: step 1; "), std::string::npos) << out;
    EXPECT_NE(out.find("updater-patch build: step 2; "), std::string::npos) << out;
    // Whatever was shown, the output ends with the erase sequence written when the line goes.
    EXPECT_EQ(out.substr(out.size() - 4), "\r\033[K");
}

// Values the cksum utility gives for an empty input and for "123456789".
TEST(PosixCrcTest, KnownValuesOfTheCksumUtility) {
    EXPECT_EQ(CrcOf(""), 4294967295u);
    EXPECT_EQ(CrcOf("123456789"), 930766865u);
}

TEST(PosixCrcTest, PiecesGiveTheSameValueAsTheWhole) {
    std::string data;
    // 70000 varying bytes, not a multiple of the piece size, so the last Update gets a short
    // piece: 70000 = 210 × 333 + 70.
    for (int i = 0; i < 70000; ++i) {
        data.push_back(static_cast<char>((i * 7919) & 0xFF));
    }
    PosixCrc pieces;
    for (size_t at = 0; at < data.size(); at += 333) {
        const std::string piece = data.substr(at, 333);
        pieces.Update(reinterpret_cast<const unsigned char *>(piece.data()), piece.size());
    }
    EXPECT_EQ(pieces.Value(), CrcOf(data));
    // length() counts every byte fed, across all pieces.
    EXPECT_EQ(pieces.length(), data.size());
}

TEST(KibOfTest, RoundsUpAndNeverGivesZero) {
    // Bytes are converted to KiB rounded up, and 0 still gives 1: 1025 bytes is 2 KiB, 1 MiB is
    // 1024.
    const std::pair<uint64_t, int64_t> cases[] = {
        {0, 1}, {1, 1}, {1024, 1}, {1025, 2}, {1 << 20, 1024}};
    for (const auto &[bytes, kib] : cases) {
        EXPECT_EQ(KibOf(bytes), kib) << bytes;
    }
}

struct SetCase {
    const char *name;
    std::string before;
    std::vector<std::pair<std::string, std::string>> values;
    std::string after;
};

TEST(SetVersionValuesTest, ChangesOnlyTheFirstAssignmentOfEachKey) {
    // Only the first uncommented assignment of a key is rewritten, and its quoting is kept. A
    // commented line does not count, so the key is appended. A missing final line feed is added
    // before appending. Blanks before the key and before "=" stay, while the blank after "=" goes.
    const SetCase cases[] = {
        {"quoted stays quoted",
         "a=\"1\"\nextractsize=\"5\"\nb=2\n",
         {{"extractsize", "70"}},
         "a=\"1\"\nextractsize=\"70\"\nb=2\n"},
        {"plain stays plain", "extractsize=5\n", {{"extractsize", "70"}}, "extractsize=70\n"},
        {"first assignment wins",
         "extractsize=\"5\"\nextractsize=\"6\"\n",
         {{"extractsize", "70"}},
         "extractsize=\"70\"\nextractsize=\"6\"\n"},
        {"comments untouched",
         "#extractsize=\"5\"\n",
         {{"extractsize", "70"}},
         "#extractsize=\"5\"\nextractsize=\"70\"\n"},
        {"missing key appended after a last line without line feed",
         "unique=\"x\"",
         {{"extractsize", "70"}, {"packageextractsize", "3"}},
         "unique=\"x\"\nextractsize=\"70\"\npackageextractsize=\"3\"\n"},
        {"blanks around the key kept",
         "  extractsize = \"5\"\n",
         {{"extractsize", "70"}},
         "  extractsize =\"70\"\n"},
    };
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/VERSION";
    for (const SetCase &c : cases) {
        Write(path, c.before);
        ::chmod(path.c_str(), 0640);
        std::string error;
        // error carries the reason when the call fails; here it is only printed.
        ASSERT_TRUE(SetVersionValues(path, c.values, error)) << c.name << ": " << error;
        EXPECT_EQ(Read(path), c.after) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u) << c.name;
    }
    // Nothing else is left in the directory (no scratch copy).
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// Joins each finding's severity name with its text, so the tests below can search plain strings
// such as "info upgrade path: ...".
std::vector<std::string> Texts(const std::vector<Finding> &findings) {
    std::vector<std::string> texts;
    for (const Finding &f : findings) {
        texts.push_back(std::string(SeverityName(f.severity)) + " " + f.text);
    }
    return texts;
}

bool Contains(const std::vector<std::string> &texts, const std::string &needle) {
    for (const std::string &t : texts) {
        if (t.find(needle) != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(UpgradePathTest, NamesTheRangesTheGateAcceptsAndRefuses) {
    // For major 6, build 7500, the report must accept installed builds 7321 to 7499, refuse the
    // same build and older builds with their result codes and user messages, and raise no warning.
    const auto texts = Texts(UpgradePathFindings(6, 7500));
    EXPECT_TRUE(Contains(texts, "info upgrade path: installed build 7321 to 7499: accepted"));
    EXPECT_TRUE(Contains(texts, "installed build 7500 (the same build): refused with result 10"));
    EXPECT_TRUE(Contains(texts,
                         "build up to 5564: refused with result 20; the user reads "
                         "\"Please upgrade to KOS 5.2-5565 first.\""));
    EXPECT_TRUE(Contains(texts,
                         "build 5565 to 7320: refused with result 20; the user reads "
                         "\"Please upgrade to KOS 6.0-7321 first.\""));
    EXPECT_TRUE(Contains(texts, "installed 1.x: refused with result 13"));
    EXPECT_TRUE(Contains(texts, "network installation: installed build up to 7500: accepted"));
    EXPECT_FALSE(Contains(texts, "warning"));
}

TEST(UpgradePathTest, WarnsWhenNoInstalledSystemCanTakeThePatch) {
    // A patch for major 6 at build 7321, or for major 1, leaves no installed build that an update
    // run accepts, so only network installation may say accepted, and the warning must appear.
    for (const auto &[major, build] : {std::pair{6, 7321}, std::pair{1, 7500}}) {
        const auto texts = Texts(UpgradePathFindings(major, build));
        for (const std::string &text : texts) {
            // Network installation allows a reinstall; an update run never does.
            if (text.find("network installation") == std::string::npos) {
                EXPECT_EQ(text.find(": accepted"), std::string::npos) << text;
            }
        }
        EXPECT_TRUE(Contains(texts, "warning no installed system can take this patch")) << build;
    }
}

class ManifestTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Four files of different sizes, down to empty; zImage is 5003 bytes.
        Write(dir_.path() + "/zImage", std::string(5000, 'z') + "end");
        Write(dir_.path() + "/vender", "vendor data");
        Write(dir_.path() + "/tiny", "ab");
        Write(dir_.path() + "/empty", "");
    }

    // Builds the manifest line for one file in dir_; the tests join these directly, so each is
    // expected to end with its own line feed.
    std::string LineOf(const std::string &name) {
        std::string line;
        std::string error;
        EXPECT_TRUE(ManifestLine(dir_.path(), name, line, error)) << error;
        return line;
    }

    testsupport::TempDir dir_;
};

TEST_F(ManifestTest, LinesItWritesVerifyWithTheUpdatersVerifier) {
    const std::string vendor_line = LineOf("vender");
    // The boot partition's name for "vender": found under the patch's name.
    std::string as_vendor = vendor_line;
    // Six is the length of "vender"; the copy names the same data as "vendor" and must still
    // verify.
    as_vendor.replace(as_vendor.find("vender"), 6, "vendor");
    Write(dir_.path() + "/checksum.vela",
          LineOf("zImage") + vendor_line + as_vendor + LineOf("tiny") + LineOf("empty"));
    std::vector<LineVerdict> lines;
    EXPECT_EQ(VerifyManifest(dir_.path(), lines), 0);
    ASSERT_EQ(lines.size(), 5u);
    for (const LineVerdict &line : lines) {
        EXPECT_EQ(line.code, 0) << line.text;
    }
    // The line starts with the decimal CRC, the size in bytes and the name; rfind at position 0
    // tests for that prefix.
    EXPECT_EQ(lines[0].text.rfind(
                  std::to_string(CrcOf(std::string(5000, 'z') + "end")) + " 5003 zImage ", 0),
              0u);
}

TEST_F(ManifestTest, EveryFailingLineIsReportedAndTheFirstFailureIsTheVerdict) {
    // The lines in order are zImage, tiny, an empty line, a line naming a file that does not
    // exist, empty, and a trailer; zImage is changed after its line was made.
    const std::string manifest = LineOf("zImage") + LineOf("tiny") + "\n" + "1 2 gone 3 4\n" +
                                 LineOf("empty") + "#Velacksum 0 0 0\n";
    Write(dir_.path() + "/checksum.vela", manifest);
    Write(dir_.path() + "/zImage", std::string(5000, 'z') + "enD");  // one byte changed
    std::vector<LineVerdict> lines;
    EXPECT_EQ(VerifyManifest(dir_.path(), lines), VLIBC_ERR_MISMATCH);
    // Five verdicts for six lines, because a failure came before the trailer.
    ASSERT_EQ(lines.size(), 5u);  // the trailer after a failure is not judged
    EXPECT_EQ(lines[0].code, VLIBC_ERR_MISMATCH);
    EXPECT_EQ(lines[1].code, 0);
    EXPECT_EQ(lines[2].code, VLIBC_ERR_MISMATCH);  // the empty line
    EXPECT_EQ(lines[3].code, VLIBC_ERR_STAT);
    EXPECT_EQ(lines[3].line_number, 4);
    EXPECT_EQ(lines[4].code, 0);
}

// A ustar header for "etc/VERSION" changed by `edit`, its checksum filled in before the edit
// or (`refill`) after it.
std::vector<unsigned char> TarHeader(void (*edit)(std::vector<unsigned char> &), bool refill) {
    // Offsets follow ustar: name at 0, mode at 100, size at 124 in octal (here 10 bytes), checksum
    // at 148, type flag at 156, magic at 257 and version at 263.
    std::vector<unsigned char> h(512, 0);
    const std::string name = "etc/VERSION";
    std::copy(name.begin(), name.end(), h.begin());
    const std::string mode = "0000644", size = "00000000012";
    std::copy(mode.begin(), mode.end(), h.begin() + 100);
    std::copy(size.begin(), size.end(), h.begin() + 124);
    h[156] = '0';
    const std::string magic = "ustar";
    std::copy(magic.begin(), magic.end(), h.begin() + 257);
    h[263] = '0';
    h[264] = '0';
    auto fill = [&h] {
        // The checksum is the byte sum of the header with its own field counted as eight spaces,
        // written as six octal digits and a terminator; byte 155 keeps its space.
        std::fill(h.begin() + 148, h.begin() + 156, ' ');
        unsigned sum = 0;
        for (unsigned char c : h) {
            sum += c;
        }
        char field[8];
        std::snprintf(field, sizeof field, "%06o", sum);
        std::copy(field, field + 7, h.begin() + 148);
    };
    fill();
    // An edit made after the fill, without a refill, leaves a stale checksum; this is how the
    // mismatch cases are made.
    if (edit) {
        edit(h);
    }
    if (refill) {
        fill();
    }
    return h;
}

TEST(TarHeaderTest, AcceptsAValidHeaderAndNamesWhatIsWrongWithOthers) {
    using Edit = void (*)(std::vector<unsigned char> &);
    struct Case {
        const char *name;
        Edit edit;
        bool refill;        // the checksum made to fit the edited header
        const char *error;  // nullptr: accepted
    };
    // Only "no ustar mark" and "no name" refill the checksum, so those headers fail on the named
    // field alone; a '9' in the checksum field is not octal, and an all-zero block is reported as
    // an empty tar rather than a bad header.
    const Case cases[] = {
        {"valid", nullptr, false, nullptr},
        {"one byte of the name changed", [](auto &h) { h[0] = 'E'; }, false,
         "checksum does not match"},
        {"checksum field not octal", [](auto &h) { h[150] = '9'; }, false, "no header checksum"},
        {"no ustar mark", [](auto &h) { h[257] = 'x'; }, true, "no \"ustar\" mark"},
        {"no name", [](auto &h) { std::fill(h.begin(), h.begin() + 100, 0); }, true, "no name"},
        {"all zeros", [](auto &h) { std::fill(h.begin(), h.end(), 0); }, false, "an empty tar"},
        {"text", [](auto &h) { std::fill(h.begin(), h.end(), 'a'); }, false, "no header checksum"},
    };
    for (const Case &c : cases) {
        const std::vector<unsigned char> header = TarHeader(c.edit, c.refill);
        std::string error;
        EXPECT_EQ(IsTarHeader(header.data(), error), c.error == nullptr) << c.name;
        if (c.error) {
            EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
        }
    }
}

// A tar of two members as GNU tar writes it: header, data padded to 512 bytes, header, data,
// then the two zero blocks that end the archive.
std::vector<unsigned char> TwoMemberTar() {
    // Layout: the first header at 0 to 511, its 10 data bytes padded up to 1024, the second header
    // at 1024 to 1535, 512 data bytes up to 2048, then two zero blocks, 3072 bytes in all.
    std::vector<unsigned char> tar = TarHeader(nullptr, false);  // "etc/VERSION", 10 bytes
    tar.resize(1024, 'v');
    // Zeroes the padding after the 10 'v' bytes of the first member.
    std::fill(tar.begin() + 512 + 10, tar.end(), 0);
    std::vector<unsigned char> second = TarHeader(
        [](auto &h) {
            h[0] = 'z';                              // "ztc/VERSION"
            const std::string size = "00000001000";  // 512 bytes
            std::copy(size.begin(), size.end(), h.begin() + 124);
        },
        true);
    tar.insert(tar.end(), second.begin(), second.end());
    tar.resize(tar.size() + 512, 'z');
    tar.resize(tar.size() + 1024, 0);
    return tar;
}

TEST(TarWalkTest, AWholeTarPassesAndEveryCutIsFoundWhereverThePiecesEnd) {
    const std::vector<unsigned char> tar = TwoMemberTar();
    struct Case {
        const char *name;
        size_t length;
        bool whole;
        const char *error;  // part of the reason
    };
    // Worked cuts: at 1700 bytes, the second member's data (begun at 1536) has 164 bytes, so 348
    // are missing; at 700 bytes, the first member's padded block has 188 of 512, so 324 are
    // missing; one end block is enough.
    const Case cases[] = {
        {"whole", tar.size(), true, nullptr},
        {"one end block", tar.size() - 512, true, nullptr},
        {"no end block", 2048, false,
         "ends after member \"ztc/VERSION\" without the end-of-archive"},
        {"in the second member's data", 1700, false, "348 bytes of member \"ztc/VERSION\""},
        {"in the second header", 1100, false, "inside the header after member \"etc/VERSION\""},
        {"in the first member's data", 700, false, "324 bytes of member \"etc/VERSION\""},
        {"less than a header", 100, false, "less than one tar header"},
        {"nothing", 0, false, "decodes to nothing"},
    };
    for (const Case &c : cases) {
        // Each length is fed in pieces of 1, 7 and 512 bytes and all at once; the verdict must not
        // depend on where the pieces end.
        for (size_t piece : {size_t{1}, size_t{7}, size_t{512}, tar.size()}) {
            TarWalk walk;
            bool going = true;
            for (size_t at = 0; going && at < c.length; at += piece) {
                going = walk.Feed(tar.data() + at, std::min(piece, c.length - at));
            }
            EXPECT_TRUE(going) << c.name;
            EXPECT_EQ(walk.Finish(), c.whole) << c.name << ", pieces of " << piece;
            if (c.error) {
                EXPECT_NE(walk.error().find(c.error), std::string::npos)
                    << c.name << ": " << walk.error();
                // cut() is expected only when at least one header's worth of bytes arrived;
                // shorter input is not treated as a cut archive.
                EXPECT_EQ(walk.cut(), c.length >= 512) << c.name;
            } else {
                EXPECT_EQ(walk.members(), 2u) << c.name;
            }
        }
    }
}

TEST(TarWalkTest, ADamagedHeaderAfterTheFirstStopsTheWalk) {
    std::vector<unsigned char> tar = TwoMemberTar();
    // Flipping one bit of the name, without a refill, makes the checksum fail, so Feed itself
    // returns false and the error names offset 1024 and the member before it.
    tar[1024 + 3] ^= 1;  // the second header's name, its checksum left as it was
    TarWalk walk;
    EXPECT_FALSE(walk.Feed(tar.data(), tar.size()));
    EXPECT_FALSE(walk.Finish());
    EXPECT_TRUE(walk.cut());
    EXPECT_NE(
        walk.error().find("the header at byte 1024 after \"etc/VERSION\" is not a valid member "
                          "header (its checksum does not match)"),
        std::string::npos)
        << walk.error();
}

TEST(Utf8EscapedTest, OnlyTextThatIsNotUtf8IsEscapedAndThenUnambiguously) {
    struct Case {
        std::string in;
        std::string out;
        bool escaped;
    };
    // Valid UTF-8, backslashes included, passes unchanged; once the text has an invalid byte, each
    // invalid byte becomes \xNN and each backslash is doubled, so the result can be read back
    // without ambiguity. Overlong forms, surrogates, code points above U+10FFFF and cut sequences
    // all count as invalid.
    const Case cases[] = {
        {"plain.txt", "plain.txt", false},
        {"caf\xc3\xa9 \\ \xf0\x9f\x98\x80", "caf\xc3\xa9 \\ \xf0\x9f\x98\x80", false},
        {"caf\xe9.txt", "caf\\xe9.txt", true},
        {"a\\b\xff", "a\\\\b\\xff", true},
        {"\xc0\xaf", "\\xc0\\xaf", true},                    // overlong "/"
        {"\xed\xa0\x80", "\\xed\\xa0\\x80", true},           // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", true},  // above U+10FFFF
        {"\xe2\x82", "\\xe2\\x82", true},                    // cut short
    };
    for (const Case &c : cases) {
        bool escaped = false;
        EXPECT_EQ(Utf8Escaped(c.in, escaped), c.out) << c.in;
        EXPECT_EQ(escaped, c.escaped) << c.in;
    }
}

}  // namespace
