// The command runner of the boot media steps: programs by path with an argument vector,
// any exit status but 0 a failure, and the line a maintainer reads when it failed.
#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/private_root_tools.h"
#include "tests/support/syslog_capture.h"
#include "tests/unit/updater/test_files.h"
#include "updater/exec/exec.h"
#include "vlibc/vlibc_raii.h"

namespace {

// Replaces the number after ".cpp:" and after "UPDTExecute(" with N so the expected text does not
// depend on where in the source the message is logged. Take drains the capture, so each call sees
// only lines logged since the last one.
std::vector<std::string> Lines(testsupport::SyslogCapture &log) {
    static const std::regex kLineNumber(R"((\.cpp:|UPDTExecute\()\d+)");
    std::vector<std::string> out;
    for (const testsupport::SyslogLine &line : log.Take()) {
        out.push_back(std::regex_replace(line.text, kLineNumber, "$1N"));
    }
    return out;
}

struct ExecCase {
    std::string name;
    std::string path;
    std::vector<std::string> args;
    // 0 on exit status 0, -1 on anything else.
    int execute;  // UPDTExecute
    // The raw exit status; 255 both for a program that cannot be run and for one ended by a
    // signal.
    int status;   // UPDTRunStatus
    std::vector<std::string> log;
};

// Only UPDTExecute logs, giving command text and ret; a signal shows ret = -1 there while
// UPDTRunStatus gives 255.
const std::vector<ExecCase> kCases = {
    {"ExitZero", "/bin/true", {}, 0, 0, {}},
    {"ExitThree",
     "/bin/sh",
     {"-c", "exit 3"},
     -1,
     3,
     {"execute.cpp:N UPDTExecute(N): failed to execute cmd=[/bin/sh -c exit 3], ret = 3"}},
    {"MissingProgram",
     "/bin/no-such-program",
     {"-f"},
     -1,
     255,
     {"execute.cpp:N UPDTExecute(N): failed to execute cmd=[/bin/no-such-program -f], "
      "ret = 255"}},
    // Ended by a signal: no exit status at all.
    {"KilledBySignal",
     "/bin/sh",
     {"-c", "kill -9 $$"},
     -1,
     255,
     {"execute.cpp:N UPDTExecute(N): failed to execute cmd=[/bin/sh -c kill -9 $$], "
      "ret = -1"}},
};

class Execute : public ::testing::TestWithParam<ExecCase> {};

TEST_P(Execute, ResultAndLog) {
    const ExecCase &c = GetParam();
    EXPECT_TRUE(testsupport::RunInPrivateRootWithTools({"dev"}, [&] {
        testsupport::SyslogCapture log;
        EXPECT_EQ(UPDTExecute(c.path.c_str(), c.args), c.execute);
        EXPECT_EQ(Lines(log), c.log);
        EXPECT_EQ(UPDTRunStatus(c.path.c_str(), c.args), c.status);
        // UPDTRunStatus must add no log lines of its own.
        EXPECT_EQ(Lines(log), std::vector<std::string>{});
    }));
}

INSTANTIATE_TEST_SUITE_P(Cases, Execute, ::testing::ValuesIn(kCases),
                         [](const auto &p) { return p.param.name; });

TEST(ExecuteWords, ArgumentsAreWordsAndOutputGoesWhereTheCallerSays) {
    EXPECT_TRUE(testsupport::RunInPrivateRootWithTools({"dev", "tmp", "w"}, [] {
        // Opened for append so both runs' output accumulates in one file.
        vlibc::UniqueFd out(::open("/w/out", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        ASSERT_TRUE(out);
        // Nothing here is shell syntax: each word reaches the program as it is.
        const std::vector<std::string> args{"a;touch /tmp/x", "$(touch /tmp/y)", "-n"};
        EXPECT_EQ(UPDTExecute("/bin/echo", args, out.get()), 0);
        EXPECT_EQ(UPDTRunStatus("/bin/echo", {"again"}, out.get()), 0);
        EXPECT_EQ(updater_test::ReadAll("/w/out"), "a;touch /tmp/x $(touch /tmp/y) -n\nagain\n");
        // Neither file exists, so the words were never read by a shell.
        EXPECT_NE(::access("/tmp/x", F_OK), 0);
        EXPECT_NE(::access("/tmp/y", F_OK), 0);
    }));
}

TEST(ExecuteMissing, MissingPathFails) {
    // Both a null and an empty path fail with -1.
    EXPECT_EQ(UPDTExecute(nullptr, {}), -1);
    EXPECT_EQ(UPDTExecute("", {}), -1);
}

TEST(CommandText, JoinsPathAndArguments) {
    EXPECT_EQ(UPDTCommandText("/bin/cp", {"-f", "--", "a b", "c"}), "/bin/cp -f -- a b c");
    EXPECT_EQ(UPDTCommandText("/bin/sync", {}), "/bin/sync");
    // A null path renders as empty, so the text starts with the separating space.
    EXPECT_EQ(UPDTCommandText(nullptr, {"x"}), " x");
}

}  // namespace
