/*
 * Tests the updater's report writers: the progress record written at the start of its file under
 * an flock, the time-stamped update log, the key=value message file, and the closing success and
 * failure lines. Most tests write into a TempDir and compare the whole file read back byte for
 * byte. The log tests pin TZ to UTC around each test so the stamps of fixed epoch values come out
 * the same everywhere. The final-report tests run through RunInPrivateRoot because those writers
 * take no path and use the fixed UPDT_PROGRESS_FILE and UPDT_UPDATE_LOG.
 */
#include <cstdlib>
#include <ctime>
#include <climits>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/private_root.h"
#include "tests/support/temp_dir.h"
#include "tests/unit/updater/test_files.h"
#include "updater/report/report.h"
#include "vlibc/vlibc_error.h"
#include "vlibc/vlibc_raii.h"

namespace {

using updater_test::ReadAll;
using updater_test::UpdateLogMessages;
using updater_test::WriteFile;

// lstat reports a symbolic link itself, dangling or not, so this tells whether a path was created
// and never looks at what it points to.
bool Exists(const std::string &path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------------------------------
// Progress record

struct ProgressStep {
    char letter;
    int value;
};

// The steps are written to the same file in order; want is the whole file content after the last
// one.
struct ProgressCase {
    std::string name;
    std::vector<ProgressStep> steps;
    std::string want;
};

// Each write is "letter:value:" followed by six blanks, put at offset zero. Trace of
// ShorterOverLonger: "C:100:      " leaves 12 bytes, "R:0:      " overwrites the first 10, and the
// old last two blanks remain, giving "R:0:" and eight blanks.
const std::vector<ProgressCase> kProgressCases = {
    {"Percentage", {{'P', 40}}, "P:40:      "},
    {"ClampedTo100", {{'C', 150}}, "C:100:      "},
    {"NegativeKept", {{'C', -26}}, "C:-26:      "},
    {"RejectedOption", {{'A', -21}}, "A:-21:      "},
    // Never truncated: the shorter record leaves blanks of the longer one behind it.
    {"ShorterOverLonger", {{'C', 100}, {'R', 0}}, "R:0:        "},
    {"LongerOverShorter", {{'R', 0}, {'A', -21}}, "A:-21:      "},
};

class Progress : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(Progress, RecordAtOffsetZero) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/update.progress";
    // Every single write must report UPDT_WRITE_OK, not only the final content match.
    for (const ProgressStep &step : GetParam().steps) {
        EXPECT_EQ(UPDTProgressWriteTo(path.c_str(), step.letter, step.value), UPDT_WRITE_OK);
    }
    EXPECT_EQ(ReadAll(path), GetParam().want);
}

// The case name becomes the test's suffix, so names must stay unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, Progress, ::testing::ValuesIn(kProgressCases),
                         [](const auto &p) { return p.param.name; });

TEST(ProgressFile, LockHeldElsewhereDropsTheRecord) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/update.progress";
    WriteFile(path, "A:10:      ");
    // A second open file description conflicts with ours like another process would.
    vlibc::UniqueFd holder(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(holder);
    // flock locks belong to the open file description, so a read-only descriptor can still take
    // LOCK_EX.
    ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    // With wait true the call must also come back with UPDT_WRITE_LOCKED, so it gives up rather
    // than blocking until the holder lets go; the file must be left as it was in both modes.
    for (bool wait : {false, true}) {
        SCOPED_TRACE(wait);
        EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "P:0:      ", wait), UPDT_WRITE_LOCKED);
        EXPECT_EQ(ReadAll(path), "A:10:      ");
    }
    ::flock(holder.get(), LOCK_UN);
    EXPECT_EQ(UPDTFileWriteLocked(path.c_str(), "P:0:      ", false), UPDT_WRITE_OK);
    // The 10-byte record overwrites the first 10 of the 11 old bytes, so one old blank remains:
    // "P:0:" plus seven blanks.
    EXPECT_EQ(ReadAll(path), "P:0:       ");
}

TEST(ProgressFile, NeverFollowsASymbolicLink) {
    testsupport::TempDir dir;
    const std::string target = dir.path() + "/target";
    const std::string dangling = dir.path() + "/missing";
    const std::string link = dir.path() + "/update.progress";
    const std::string danglingLink = dir.path() + "/other.progress";
    WriteFile(target, "precious");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::symlink(dangling.c_str(), danglingLink.c_str()), 0);

    // A link to an existing file is refused at open, and its target keeps its content.
    EXPECT_EQ(UPDTProgressWriteTo(link.c_str(), 'A', 10), UPDT_WRITE_OPEN);
    EXPECT_EQ(ReadAll(target), "precious");
    EXPECT_EQ(UPDTProgressWriteTo(danglingLink.c_str(), 'A', 10), UPDT_WRITE_OPEN);
    // Refusing the dangling link must also not create the file the link names.
    EXPECT_FALSE(Exists(dangling));
}

TEST(ProgressFile, CannotBeCreated) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/no/such/dir/update.progress";
    // Missing parent directories are not created; the open error is returned instead.
    EXPECT_EQ(UPDTProgressWriteTo(path.c_str(), 'A', 10), UPDT_WRITE_OPEN);
}

// ---------------------------------------------------------------------------------------
// Update log

class UpdateLog : public ::testing::Test {
  protected:
    // Saves TZ, or its absence, before forcing UTC0; tzset makes the C library pick up the new
    // value for later time conversions.
    void SetUp() override {
        const char *tz = std::getenv("TZ");
        oldTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
    void TearDown() override {
        // Unsetting, rather than setting an empty value, returns a TZ that was absent to being
        // absent for the tests that follow.
        if (oldTz_) {
            ::setenv("TZ", oldTz_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    testsupport::TempDir dir_;
    // dir_ is declared before path_, and members are initialized in declaration order, so the
    // directory exists when this initializer calls dir_.path().
    std::string path_ = dir_.path() + "/velaupdate.log";

  private:
    std::optional<std::string> oldTz_;
};

TEST_F(UpdateLog, DatedLinesAreAppended) {
    // The log is appended to: the older line must survive untouched ahead of the new ones.
    WriteFile(path_, "2016/01/01 00:00:00\tolder entry\n");
    UPDTUpdateLogAppendAt(path_.c_str(), "Start of the update...", 1491397629);  // 2017-04-05
    // Time 0 yields the epoch's stamp, so zero is treated as an ordinary time and not as a request
    // for the current one.
    UPDTUpdateLogAppendAt(path_.c_str(), "second", 0);
    EXPECT_EQ(ReadAll(path_),
              "2016/01/01 00:00:00\tolder entry\n"
              "2017/04/05 13:07:09\tStart of the update...\n"
              "1970/01/01 00:00:00\tsecond\n");
}

TEST_F(UpdateLog, TimeThatCannotBeConvertedLeavesAnEmptyField) {
    // The largest time_t cannot be turned into a calendar time; the line is still written, with an
    // empty stamp before the tab.
    UPDTUpdateLogAppendAt(path_.c_str(), "msg", std::numeric_limits<std::time_t>::max());
    EXPECT_EQ(ReadAll(path_), "\tmsg\n");
}

TEST_F(UpdateLog, NullMessageWritesNothing) {
    UPDTUpdateLogAppendAt(path_.c_str(), nullptr, 0);
    // A null message must not even create the file.
    EXPECT_FALSE(Exists(path_));
}

TEST_F(UpdateLog, LongMessageIsWhole) {
    // The message must be written whole, with no length limit cutting into 5000 bytes.
    const std::string msg(5000, 'm');
    UPDTUpdateLogAppendAt(path_.c_str(), msg.c_str(), 0);
    EXPECT_EQ(ReadAll(path_), "1970/01/01 00:00:00\t" + msg + "\n");
}

// ---------------------------------------------------------------------------------------
// Message file

TEST(MessageFile, CreatedWithOneQuotedLine) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/update.message";
    // A missing file is created and the call returns 1; the value is wrapped in double quotes in a
    // single line.
    EXPECT_EQ(UPDTMessageSetIn(path.c_str(), "Please upgrade to KOS 5.0 first."), 1);
    EXPECT_EQ(ReadAll(path), "extramsg=\"Please upgrade to KOS 5.0 first.\"\n");
}

TEST(MessageFile, ReplacesOnlyItsKey) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/update.message";
    // The file has no final newline; the other lines, that missing newline included, must come
    // back unchanged.
    WriteFile(path, "a=1\nextramsg=\"old\"\nb=\"2\"");
    EXPECT_EQ(UPDTMessageSetIn(path.c_str(), "new"), 1);
    EXPECT_EQ(ReadAll(path), "a=1\nextramsg=\"new\"\nb=\"2\"");
}

TEST(MessageFile, RefusesASymbolicLink) {
    testsupport::TempDir dir;
    const std::string target = dir.path() + "/target";
    const std::string dangling = dir.path() + "/missing";
    WriteFile(target, "secret=1\n");
    const std::string link = dir.path() + "/update.message";
    const std::string danglingLink = dir.path() + "/other.message";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(::symlink(dangling.c_str(), danglingLink.c_str()), 0);

    // Clears the library error first, so the code read below is the one this call set.
    VLIBCErrorSet(0, nullptr, 0);
    EXPECT_EQ(UPDTMessageSetIn(link.c_str(), "x"), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_OPEN);
    EXPECT_EQ(ReadAll(target), "secret=1\n");
    char buf[PATH_MAX] = {};
    // readlink succeeding shows the link is still a link and was not replaced by a regular file.
    EXPECT_GT(::readlink(link.c_str(), buf, sizeof buf - 1), 0) << "the link itself stays";

    EXPECT_EQ(UPDTMessageSetIn(danglingLink.c_str(), "x"), -1);
    // Refusing the dangling link must not create the file it names.
    EXPECT_FALSE(Exists(dangling));
}

// ---------------------------------------------------------------------------------------
// Closing lines of an update run, in their fixed places

TEST(FinalReport, Failure) {
    // The fixed-path files are written inside the private root, which is given tmp and var/log as
    // its directories.
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"tmp", "var/log"}, [] {
        WriteFile(UPDT_PROGRESS_FILE, "P:100:      ");
        // The failure keeps the letter and stores the negated errno, 21 becoming -21, and logs a
        // single line carrying the errno.
        UPDTReportFailure('P', 21);
        EXPECT_EQ(ReadAll(UPDT_PROGRESS_FILE), "P:-21:      ");
        EXPECT_EQ(UpdateLogMessages(UPDT_UPDATE_LOG),
                  std::vector<std::string>{"Failed to accomplish the update! (errno = 21)"});
    }));
}

TEST(FinalReport, Success) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"tmp", "var/log"}, [] {
        WriteFile(UPDT_PROGRESS_FILE, "C:100:      ");
        // Success stores value 0 under the given letter; the shorter record leaves the two
        // trailing blanks of the old "C:100:" record behind.
        UPDTReportSuccess('S');
        EXPECT_EQ(ReadAll(UPDT_PROGRESS_FILE), "S:0:        ");
        EXPECT_EQ(UpdateLogMessages(UPDT_UPDATE_LOG),
                  std::vector<std::string>{"Congratulations!! The update has been completed!!"});
    }));
}

}  // namespace
