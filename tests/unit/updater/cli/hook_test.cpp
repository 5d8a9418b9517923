/*
 * Tests the hook runner at three levels: UPDTHookRunAction runs one action and returns its exit
 * status, UPDTHookExec runs an entry only when the installed build is at most the entry's version,
 * and UPDTRunHookTable reads the build from /etc.defaults/VERSION and walks a table ended by an
 * entry with no action. A crashing action yields 128 plus the signal and a status of 300 yields
 * 44, so actions run in a child process and only their low eight bits come back. Because of that,
 * Traced steps record themselves by appending to a file, letting table tests check which steps ran
 * and in what order.
 */
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/private_root.h"
#include "tests/unit/updater/test_files.h"
#include "updater/cli/hook.h"

namespace {

using updater_test::ReadAll;
using updater_test::WriteFile;

// Action whose exit status is N.
template <int N>
int Return() {
    return N;
}

// Kills its own process with SIGKILL; the runner must report 128 + SIGKILL instead of losing the
// test process.
int Crash() {
    ::kill(::getpid(), SIGKILL);
    return 0;
}

// A step that leaves a trace in /tmp/ran (inside a private root) and returns `Result`.
template <char Id, int Result>
int Traced() {
    // Append mode lets every step in a table add its id after the previous ones.
    const int fd = ::open("/tmp/ran", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const char c = Id;
        if (::write(fd, &c, 1) != 1) {
            // 99 marks a failed write, which no case expects.
            return 99;
        }
        ::close(fd);
    }
    return Result;
}

TEST(HookRunAction, ReturnsTheChildsExitStatus) {
    struct Case {
        const char *name;
        UPDTHookAction action;
        int want;
    };
    // 300 comes back as 44, i.e. 300 - 256.
    const Case cases[] = {
        {"success", Return<0>, 0},
        {"failure", Return<3>, 3},
        {"low eight bits only", Return<300>, 44},
        {"crash counts as failure", Crash, 128 + SIGKILL},
        {"no action", nullptr, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UPDTHookRunAction(c.action), c.want);
    }
}

TEST(HookExec, RunsOnlyForInstalledBuildsUpToItsVersion) {
    struct Case {
        const char *name;
        uint32_t version;
        int build;
        int want;  // 7 when the step ran, 0 when skipped
    };
    // An entry runs when its version is 0 or the build, taken as unsigned, is no greater than the
    // version; -1 becomes 0xFFFFFFFF, so it runs only against the highest version.
    const Case cases[] = {
        {"build equal", 7000, 7000, 7},
        {"build below", 7000, 6999, 7},
        {"build above", 7000, 7001, 0},
        {"version zero always", 0, 99999, 7},
        {"unreadable build counts as 0", 1, 0, 7},
        // Compared unsigned: a negative build is a huge number.
        {"negative build", 7000, -1, 0},
        {"highest version", 0xFFFFFFFFu, -1, 7},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Version, action and hook type; the type is irrelevant to UPDTHookExec here.
        const UPDTHookEntry entry{c.version, Return<7>, UPDT_HOOK_HARD};
        EXPECT_EQ(UPDTHookExec(&entry, c.build), c.want);
    }
    // A null entry gives -1.
    EXPECT_EQ(UPDTHookExec(nullptr, 0), -1);
}

struct TableCase {
    std::string name;
    const char *version;  // /etc.defaults/VERSION text; null: no file
    std::vector<UPDTHookEntry> table;
    bool pre;
    int want;
    std::string ran;  // ids of the steps that ran, in order
};

// Pre tables stop at the first hard hook that fails and return its low-byte status, while soft
// failures are passed over; post tables run every eligible entry and return 0 regardless. An entry
// with no action ends the table, and a missing or non-numeric build counts as 0, so every entry
// runs.
const std::vector<TableCase> kTableCases = {
    {"PreStopsAtFailingHardHook",
     "buildnumber=7000\n",
     {{0, Traced<'a', 5>, 1}, {0, Traced<'b', 9>, UPDT_HOOK_HARD}, {0, Traced<'c', 0>, 2}, {}},
     true,
     9,
     "ab"},
    {"PreIgnoresSoftFailures",
     "buildnumber=7000\n",
     {{0, Traced<'a', 5>, 0}, {0, Traced<'b', 0>, UPDT_HOOK_HARD}, {}},
     true,
     0,
     "ab"},
    {"PreHardHookSkippedByBuild",
     "buildnumber=7001\n",
     {{7000, Traced<'a', 9>, UPDT_HOOK_HARD}, {7001, Traced<'b', 0>, 2}, {}},
     true,
     0,
     "b"},
    {"PreExitStatusWrapsToLowByte",
     "buildnumber=7000\n",
     {{0, Traced<'a', 300>, UPDT_HOOK_HARD}, {}},
     true,
     44,
     "a"},
    {"PostRunsEveryHookAndSucceeds",
     "buildnumber=7000\n",
     {{0, Traced<'a', 5>, UPDT_HOOK_HARD}, {6000, Traced<'x', 0>, 0}, {0, Traced<'b', 1>, 2}, {}},
     false,
     0,
     "ab"},
    {"FirstEntryWithoutActionRunsNothing",
     "buildnumber=7000\n",
     {{0, nullptr, 0}, {0, Traced<'a', 9>, UPDT_HOOK_HARD}, {}},
     true,
     0,
     ""},
    {"UnreadableBuildRunsEveryHook",
     nullptr,
     {{1, Traced<'a', 0>, 2}, {7000, Traced<'b', 0>, 2}, {}},
     false,
     0,
     "ab"},
    {"NonNumericBuildRunsEveryHook",
     "buildnumber=abc\n",
     {{1, Traced<'a', 0>, 2}, {}},
     true,
     0,
     "a"},
};

class HookTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(HookTable, Runs) {
    const TableCase &c = GetParam();
    // tmp holds the trace file and etc.defaults the VERSION file.
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"tmp", "etc.defaults", "dev"}, [&] {
        if (c.version) {
            WriteFile("/etc.defaults/VERSION", c.version);
        }
        EXPECT_EQ(UPDTRunHookTable(c.table.data(), c.pre), c.want);
        EXPECT_EQ(ReadAll("/tmp/ran"), c.ran);
    }));
}

INSTANTIATE_TEST_SUITE_P(Cases, HookTable, ::testing::ValuesIn(kTableCases),
                         [](const auto &p) { return p.param.name; });

// The built-in tables all return 0 with a quoted build number, for UPDTRunHooks arguments 1, 0 and
// 2.
TEST(HookTables, BuiltInTablesSucceed) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"etc.defaults"}, [] {
        WriteFile("/etc.defaults/VERSION", "buildnumber=\"7321\"\n");
        EXPECT_EQ(UPDTRunHooks(1), 0);
        EXPECT_EQ(UPDTRunHooks(0), 0);
        EXPECT_EQ(UPDTRunHooks(2), 0);
    }));
}

TEST(HookTables, NullTableRunsNothing) {
    // A null table runs nothing and returns 0.
    EXPECT_TRUE(testsupport::RunInPrivateRoot(
        {"etc.defaults"}, [] { EXPECT_EQ(UPDTRunHookTable(nullptr, true), 0); }));
}

}  // namespace
