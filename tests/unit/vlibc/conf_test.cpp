/*
 * Tests the vlibc configuration predicates against a platform defaults file written inside a
 * private root made of tmp, etc.defaults and etc. VLIBCConfKeyIsYes rereads the file on every
 * call. The usbstation, supportraid and dual-head predicates keep their first answer for the
 * process, so their checks run in children forked by InFreshProcess from a parent that has not
 * asked yet. The dual-head predicate also reads and leaves marker files under /tmp. The banner
 * tests capture VLIBCBuildBannerPrint output through a pipe from a child process.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/private_root.h"
#include "tests/support/syslog_capture.h"
#include "vlibc/vlibc_conf.h"
#include "vlibc/vlibc_raii.h"

namespace {

namespace fs = std::filesystem;

// Directories handed to RunInPrivateRoot for every test; markers are checked under /tmp and the
// local file under /etc.
const std::vector<std::string> kRootDirs = {"tmp", "etc.defaults", "etc"};

// Replaces the defaults file with the given text (ofstream truncates), or deletes it for nullopt
// so the missing-file case can be covered.
void WriteDefaults(const std::optional<std::string> &content) {
    if (content) {
        std::ofstream(VLIBC_PLATFORM_DEFAULTS) << *content;
    } else {
        fs::remove(VLIBC_PLATFORM_DEFAULTS);
    }
}

// Runs `fn` in a forked process, whose caches start as they were at the fork, and returns
// its result (0..255), or -1 when it did not exit normally.
int InFreshProcess(const std::function<int()> &fn) {
    // Empties stdio buffers before forking so the child starts with none of the parent's pending
    // output.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    // The child leaves through _exit, which skips exit handlers and stdio flushing, so nothing
    // inherited from the test process runs a second time.
    if (pid == 0) {
        ::_exit(fn());
    }
    int status = 0;
    // A failed fork, a failed wait, or a child ended by a signal (a crash in fn, for example) all
    // give -1, which never matches an expected 0 or 1.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// ---- Any key --------------------------------------------------------------------------

TEST(ConfKeyIsYes, AcceptsOnlyYesIgnoringCase) {
    struct Case {
        std::optional<std::string> defaults;
        int expected;
    };
    // The first three cases show that case does not matter and that double quotes and blanks
    // around the equals sign are allowed; any other value, even one starting with yes, answers 0.
    const std::vector<Case> cases = {
        {"support_emmc_boot=yes\n", 1},
        {"support_emmc_boot=\"YES\"\n", 1},
        {"support_emmc_boot = yEs\n", 1},
        {"support_emmc_boot=no\n", 0},
        {"support_emmc_boot=y\n", 0},
        {"support_emmc_boot=yess\n", 0},                       // fits, but is not yes
        {"support_emmc_boot=yes please\n", 0},                 // does not fit five bytes
        {"support_emmc_boot=\n", 0},                           // no value
        {"other=yes\n", 0},                                    // absent
        {"# support_emmc_boot=yes\n", 0},                      // commented out
        {"support_emmc_boot=no\nsupport_emmc_boot=yes\n", 0},  // first wins
        {std::nullopt, 0},                                     // no defaults file
    };
    EXPECT_TRUE(testsupport::RunInPrivateRoot(kRootDirs, [&] {
        for (const Case &c : cases) {
            // Labels any failure with the file text, or with (no file) for the missing-file case.
            SCOPED_TRACE(c.defaults.value_or("(no file)"));
            WriteDefaults(c.defaults);
            // Not cached: every call reads the file again.
            EXPECT_EQ(VLIBCConfKeyIsYes("support_emmc_boot"), c.expected);
        }
        WriteDefaults("support_emmc_boot=yes\n");
        // A null key answers 0 even though the file holds a yes.
        EXPECT_EQ(VLIBCConfKeyIsYes(nullptr), 0);
        // The local file is not consulted.
        std::ofstream("/etc/velainfo.conf") << "usbstation=yes\n";
        EXPECT_EQ(VLIBCConfKeyIsYes("usbstation"), 0);
    }));
}

// ---- Cached predicates ----------------------------------------------------------------

struct Predicate {
    // name becomes the test-name suffix, fn is the predicate under test, and key is the defaults
    // key it is expected to read.
    const char *name;
    int (*fn)();
    const char *key;
};

class CachedPredicateTest : public ::testing::TestWithParam<Predicate> {};

TEST_P(CachedPredicateTest, ReadsItsKey) {
    const Predicate p = GetParam();
    struct Case {
        std::string value;
        int expected;
    };
    // The same value rules as VLIBCConfKeyIsYes: case and double quotes are ignored, and anything
    // but those three letters answers 0.
    const std::vector<Case> cases = {{"yes", 1}, {"YES", 1},        {"\"Yes\"", 1},
                                     {"no", 0},  {"yes please", 0}, {"", 0}};
    EXPECT_TRUE(testsupport::RunInPrivateRoot(kRootDirs, [&] {
        for (const Case &c : cases) {
            SCOPED_TRACE(c.value);
            WriteDefaults(std::string(p.key) + "=" + c.value + "\n");
            // The parent never calls fn in this test, so each child starts with no cached answer
            // and reads the file just written.
            EXPECT_EQ(InFreshProcess(p.fn), c.expected);
        }
        // A defaults file without the key, and then no file at all, both answer 0.
        WriteDefaults("other=yes\n");
        EXPECT_EQ(InFreshProcess(p.fn), 0);
        WriteDefaults(std::nullopt);
        EXPECT_EQ(InFreshProcess(p.fn), 0);
    }));
}

TEST_P(CachedPredicateTest, KeepsFirstAnswerForTheProcess) {
    const Predicate p = GetParam();
    // Runs both orders so that a cached yes and a cached no are each shown to stick.
    for (const auto &[first, second] : {std::pair{"yes", "no"}, std::pair{"no", "yes"}}) {
        SCOPED_TRACE(std::string(first) + " then " + second);
        EXPECT_TRUE(testsupport::RunInPrivateRoot(kRootDirs, [&] {
            // The bool converts to 1 for yes and 0 for no, matching the predicate's return values.
            const int first_answer = std::string(first) == "yes";
            WriteDefaults(std::string(p.key) + "=" + first + "\n");
            EXPECT_EQ(p.fn(), first_answer);
            WriteDefaults(std::string(p.key) + "=" + second + "\n");
            // The file now says the opposite, yet the answer is unchanged because the first call
            // fixed it for this process.
            EXPECT_EQ(p.fn(), first_answer);
            // A new process (forked before any call would inherit the cache) sees the
            // change; a fork of this one still has the cached answer.
            EXPECT_EQ(InFreshProcess(p.fn), first_answer);
        }));
        // Expects the second value here, so the cache from the block above must not reach this
        // RunInPrivateRoot body.
        EXPECT_TRUE(testsupport::RunInPrivateRoot(kRootDirs, [&] {
            WriteDefaults(std::string(p.key) + "=" + second + "\n");
            EXPECT_EQ(p.fn(), std::string(second) == "yes");
        }));
    }
}

// Instantiates both cached predicates; the lambda names each instance after Predicate::name.
INSTANTIATE_TEST_SUITE_P(
    Flags, CachedPredicateTest,
    ::testing::Values(Predicate{"UsbStation", VLIBCConfIsUsbStation, "usbstation"},
                      Predicate{"RaidSupported", VLIBCConfIsRaidSupported, "supportraid"}),
    [](const auto &tc) { return std::string(tc.param.name); });

// ---- Dual head ------------------------------------------------------------------------

struct DualHeadCase {
    // dual_marker and not_dual_marker say which markers exist before the call, defaults is the
    // file text or none, answer is the expected result, and the two _after fields say which
    // markers must exist afterwards.
    const char *name;
    bool dual_marker;
    bool not_dual_marker;
    std::optional<std::string> defaults;
    int answer;
    bool dual_marker_after;
    bool not_dual_marker_after;
};

class DualHeadTest : public ::testing::TestWithParam<DualHeadCase> {};

TEST_P(DualHeadTest, MarkersWinThenDefaultsDecideAndLeaveAMarker) {
    const DualHeadCase c = GetParam();
    EXPECT_TRUE(testsupport::RunInPrivateRoot(kRootDirs, [&] {
        // Markers are created empty before the defaults file is written, so both are in place when
        // the predicate runs.
        if (c.dual_marker) {
            std::ofstream{VLIBC_DUALHEAD_MARKER};
        }
        if (c.not_dual_marker) {
            std::ofstream{VLIBC_NOT_DUALHEAD_MARKER};
        }
        WriteDefaults(c.defaults);
        EXPECT_EQ(VLIBCConfIsDualHead(), c.answer);
        EXPECT_EQ(fs::is_regular_file(VLIBC_DUALHEAD_MARKER), c.dual_marker_after);
        EXPECT_EQ(fs::is_regular_file(VLIBC_NOT_DUALHEAD_MARKER), c.not_dual_marker_after);
        // Whichever marker matches the answer must end up as an empty file under /tmp, whether it
        // was planted beforehand or created by the call.
        EXPECT_EQ(fs::file_size("/tmp/" + std::string(c.answer ? ".dualhead" : ".not.dualhead")),
                  0u);
    }));
}

// A dual marker answers 1 even alongside the not-dual marker. The not-dual marker alone answers 0.
// With neither marker, the defaults decide by the yes rules and the call creates the marker for
// its answer. For example, NotMarkerBeatsYes gives 0 although the file says yes, and no dual
// marker is made.
INSTANTIATE_TEST_SUITE_P(
    Cases, DualHeadTest,
    ::testing::Values(
        DualHeadCase{"BothMarkers", true, true, "support_dual_head=no\n", 1, true, true},
        DualHeadCase{"NotMarkerBeatsYes", false, true, "support_dual_head=yes\n", 0, false, true},
        DualHeadCase{"DualMarkerBeatsNo", true, false, "support_dual_head=no\n", 1, true, false},
        DualHeadCase{"YesCreatesMarker", false, false, "support_dual_head=yes\n", 1, true, false},
        DualHeadCase{"QuotedUpperYes", false, false, "support_dual_head=\"YES\"\n", 1, true, false},
        DualHeadCase{"NoCreatesNotMarker", false, false, "support_dual_head=no\n", 0, false, true},
        DualHeadCase{"AbsentKeyIsNo", false, false, "supportraid=yes\n", 0, false, true},
        DualHeadCase{"NoValueIsNo", false, false, "support_dual_head=\n", 0, false, true},
        DualHeadCase{"LongerValueIsNo", false, false, "support_dual_head=yes please\n", 0, false,
                     true},
        DualHeadCase{"MissingDefaultsIsNo", false, false, std::nullopt, 0, false, true}),
    [](const auto &tc) { return std::string(tc.param.name); });

TEST(DualHead, AnswerCachedInProcessAndKeptByMarkerAcrossProcesses) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(kRootDirs, [] {
        WriteDefaults("support_dual_head=yes\n");
        // An earlier process decided and left its marker.
        EXPECT_EQ(InFreshProcess(VLIBCConfIsDualHead), 1);
        ASSERT_TRUE(fs::exists(VLIBC_DUALHEAD_MARKER));
        // The file now says no, but the marker left by the child makes this process answer 1
        // without creating a not-dual marker.
        WriteDefaults("support_dual_head=no\n");
        EXPECT_EQ(VLIBCConfIsDualHead(), 1);
        EXPECT_FALSE(fs::exists(VLIBC_NOT_DUALHEAD_MARKER));

        // With the marker gone this process still has its answer; a fork inherits it.
        fs::remove(VLIBC_DUALHEAD_MARKER);
        EXPECT_EQ(VLIBCConfIsDualHead(), 1);
        // The child inherits this process's cached 1, so it neither rereads the file nor recreates
        // the removed marker, as the next checks show.
        EXPECT_EQ(InFreshProcess(VLIBCConfIsDualHead), 1);
        EXPECT_FALSE(fs::exists(VLIBC_DUALHEAD_MARKER));
        EXPECT_FALSE(fs::exists(VLIBC_NOT_DUALHEAD_MARKER));
    }));
}

TEST(DualHead, PlantedLinkIsNotFollowedAndAnswerKept) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(kRootDirs, [] {
        WriteDefaults("support_dual_head=yes\n");
        // A dangling link under the marker's name does not count as the marker, and
        // creating the marker must not create the link's target.
        ASSERT_EQ(::symlink("/etc/planted", VLIBC_DUALHEAD_MARKER), 0);
        // Collects the syslog lines written during the call.
        testsupport::SyslogCapture log;
        EXPECT_EQ(VLIBCConfIsDualHead(), 1);
        const auto lines = log.Take();
        // Expects exactly two lines: one from the touch helper, then the predicate's own report
        // naming the marker path. The answer is still 1, taken from the defaults.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(lines[0].text.starts_with("file_touch.cpp:")) << lines[0].text;
        EXPECT_TRUE(std::regex_match(
            lines[1].text,
            std::regex(R"(conf_support_dual_head\.cpp:\d+ Failed to touch '/tmp/\.dualhead')")))
            << lines[1].text;
        // The failed touch leaves the link and its missing target as they were, and no not-dual
        // marker is made either.
        EXPECT_FALSE(fs::exists("/etc/planted"));
        EXPECT_TRUE(fs::is_symlink(VLIBC_DUALHEAD_MARKER));
        EXPECT_FALSE(fs::exists(VLIBC_NOT_DUALHEAD_MARKER));
    }));
}

TEST(DualHead, MarkerOfAnyTypeCounts) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot(kRootDirs, [] {
        WriteDefaults("support_dual_head=yes\n");
        // A directory under the not-dual marker's name still counts as that marker, so it
        // overrides the yes in the defaults.
        ASSERT_EQ(::mkdir(VLIBC_NOT_DUALHEAD_MARKER, 0755), 0);
        EXPECT_EQ(VLIBCConfIsDualHead(), 0);
        EXPECT_FALSE(fs::exists(VLIBC_DUALHEAD_MARKER));
    }));
}

// ---- Banner ---------------------------------------------------------------------------

std::string CaptureBanner() {
    // Forks a child whose stdout is the pipe's write end and collects everything it prints until
    // end of file; returns empty text if the pipe cannot be made.
    int ends[2];
    if (::pipe(ends) != 0) {
        return {};
    }
    // Both ends are closed by UniqueFd when they go out of scope, in the parent and in any path
    // that returns.
    vlibc::UniqueFd read_end(ends[0]);
    vlibc::UniqueFd write_end(ends[1]);
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(write_end.get(), STDOUT_FILENO);
        VLIBCBuildBannerPrint();
        // Needed because _exit does not flush stdio buffers, so without it the banner would never
        // reach the pipe.
        std::fflush(stdout);
        ::_exit(0);
    }
    // The parent drops its own write end; while that copy stayed open, read would never see end of
    // file.
    write_end.reset();
    std::string out;
    char chunk[256];
    // Reads in 256-byte pieces until read returns 0 at end of file, or -1 on error.
    for (ssize_t n; (n = ::read(read_end.get(), chunk, sizeof chunk)) > 0;) {
        out.append(chunk, static_cast<size_t>(n));
    }
    ::waitpid(pid, nullptr, 0);
    return out;
}

// Joined at run time, so the test binary holds the texts only where the banner keeps them.
const std::string kHead = std::string("updater") + " build " + "year ";
const std::string kTail = std::string(", appliance") + " system-upgrade " + "installer";

TEST(BuildBanner, PrintsYearBetweenTheTwoTexts) {
    const std::string line = CaptureBanner();
    // Expected output is kHead (19 bytes), a four-digit year, kTail (36 bytes) and a newline: 19 +
    // 4 + 36 + 1 = 60 bytes.
    ASSERT_EQ(line.size(), 19u + 4u + 36u + 1u) << line;
    EXPECT_EQ(line.substr(0, 19), kHead);
    const std::string year = line.substr(19, 4);
    EXPECT_TRUE(std::all_of(year.begin(), year.end(), [](char ch) { return std::isdigit(ch); }))
        << year;
    // kTail starts right after the year, at 19 + 4 = 23.
    EXPECT_EQ(line.substr(23, 36), kTail);
    EXPECT_EQ(line.back(), '\n');
}

TEST(BuildBanner, TextsAreNotStoredInTheClear) {
    // Reads the whole running executable; the test passes only if neither joined text occurs
    // anywhere in its bytes.
    std::ifstream in("/proc/self/exe", std::ios::binary);
    std::string image(fs::file_size("/proc/self/exe"), '\0');
    in.read(image.data(), static_cast<std::streamsize>(image.size()));
    // A short read fails here instead of searching an image whose tail is still zero bytes.
    ASSERT_EQ(static_cast<size_t>(in.gcount()), image.size());
    EXPECT_EQ(image.find(kHead), std::string::npos);
    EXPECT_EQ(image.find(kTail), std::string::npos);
}

}  // namespace
