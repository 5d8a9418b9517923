/*
 * Exercises the process helpers: forking with child-side options, ending a child after a failed
 * wait, running programs for their exit status, pipes to children through popen-style streams and
 * their close, and the line-read and write wrappers. Work that changes process-wide state runs in
 * a forked helper through InHelper, and results come back as exit codes, with values from 90 up
 * marking a broken setup rather than a wrong result. Calls that must succeed are preceded by
 * MarkRecord, so an unchanged record proves they recorded nothing; errno is set to a known value
 * first where a wrapper must keep the caller's errno.
 */
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"

namespace {

using namespace std::chrono_literals;

// Reads the whole file as bytes; a missing file gives an empty string.
std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The mode argument lets ArgsScript make its script executable; chmod runs once the braced write
// has closed the stream.
void WriteFile(const std::string &path, const std::string &text, mode_t mode = 0644) {
    { std::ofstream(path, std::ios::binary) << text; }
    chmod(path.c_str(), mode);
}

// Reads until fread returns 0, at end of file or on an error, so it returns once the child has
// closed its end of the pipe.
std::string ReadStream(FILE *stream) {
    std::string text;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0) {
        text.append(buf, n);
    }
    return text;
}

// Retries waitpid when a signal interrupts it; returns the raw status for the WIF macros, or -1 on
// any other failure.
int WaitRaw(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return status;
}

// Runs `body` in a forked helper so that whatever it changes (stdio, environment,
// working directory, priority) stays out of the test process. Its result, or -1 when the
// helper did not exit normally.
int InHelper(const std::function<int()> &body) {
    // Buffered stdio output would otherwise be copied into the helper and written a second time
    // when either side flushes.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // _exit skips atexit handlers and the test framework's teardown in the helper; only the
        // low 8 bits of the result reach the parent, so bodies return values from 0 to 255.
        _exit(body());
    }
    int status = WaitRaw(pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Names each parameterized case after its `name` field, e.g.
// Flags/ForkFlagTest/TakesEffectOnlyWhenSet/close_fds.
template <typename Case>
std::string CaseName(const testing::TestParamInfo<Case> &param_info) {
    return param_info.param.name;
}

// Case structs print as their names in failure messages.
template <typename Case>
requires requires(const Case &c) {
    c.name;
}
// The constraint limits this overload to types that have a `name` member.
void PrintTo(const Case &c, std::ostream *os) {
    *os << c.name;
}

// Marks the error record so that a test can tell whether a call recorded anything.
void MarkRecord() {
    // A read-error code from a made-up file: if it is still there after a call, that call recorded
    // nothing.
    VLIBCErrorSet(VLIBC_ERR_READ, "marker", 1);
}

// A descriptor is /dev/null when it is a character device with the same device number as /dev/null
// itself.
bool IsDevNull(int fd) {
    struct stat null_st;
    struct stat st;
    return stat("/dev/null", &null_st) == 0 && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
           st.st_rdev == null_st.st_rdev;
}

// ---- VLIBCProcFork child-side options ------------------------------------------------

constexpr int kStrayFd = 200;
// The PATH set before the fork; the clean-environment case expects exactly this value to survive.
constexpr const char *kTestPath = "/vlibc-test/bin:/bin";

// flag is the VLIBCProcFork option under test; extra_setup runs in the helper just before the
// fork.
struct ForkFlagCase {
    const char *name;
    int flag;
    std::function<void()> extra_setup;
    // Evaluated in the child; true when the option took effect.
    std::function<bool()> holds;
};

// In a helper: a known starting state in which none of the options holds, then
// VLIBCProcFork(flags); the child reports whether `holds` is true.
int RunForkCase(const ForkFlagCase &c, int flags) {
    // The temporary directory belongs to the test process and is only entered by the helper, so it
    // is removed after the helper ends.
    testsupport::TempDir dir;
    const std::string dir_path = dir.path();
    return InHelper([&] {
        // Starting inside the temporary directory gives chdir_root something to change.
        if (chdir(dir_path.c_str()) != 0) {
            // Codes 90 to 93 mark a setup or fork failure, kept apart from the child's 0 and 1.
            return 90;
        }
        int stdio = open("stdio", O_RDWR | O_CREAT, 0644);
        int stray = open("stray", O_RDWR | O_CREAT, 0644);
        if (stdio < 0 || stray < 0 || dup2(stray, kStrayFd) < 0) {
            return 91;
        }
        // Standard input, output and error all point at a plain file, so null_stdio can tell
        // whether they were moved to /dev/null.
        for (int fd = 0; fd <= 2; ++fd) {
            dup2(stdio, fd);
        }
        // A known PATH plus one extra variable: a clean environment must keep the first and drop
        // the second.
        setenv("PATH", kTestPath, 1);
        setenv("VLIBC_PROC_TEST", "1", 1);
        // Nice 10, so reset_priority can see the child go back to 0.
        setpriority(PRIO_PROCESS, 0, 10);
        if (c.extra_setup) {
            c.extra_setup();
        }
        // The child exits 0 when the property holds and 1 when it does not.
        pid_t pid = VLIBCProcFork(flags);
        if (pid == 0) {
            _exit(c.holds() ? 0 : 1);
        }
        if (pid < 0) {
            return 92;
        }
        int status = WaitRaw(pid);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 93;
    });
}

class ForkFlagTest : public testing::TestWithParam<ForkFlagCase> {};

TEST_P(ForkFlagTest, TakesEffectOnlyWhenSet) {
    const ForkFlagCase &c = GetParam();
    // Going from nice 10 back to 0 lowers the nice value, which needs privilege.
    if (c.flag == VLIBC_FORK_RESET_PRIORITY && geteuid() != 0) {
        GTEST_SKIP() << "lowering the nice value needs root";
    }
    // Each option is tried set and unset, so a property that holds either way fails the second
    // expectation.
    EXPECT_EQ(RunForkCase(c, c.flag), 0) << "option had no effect";
    EXPECT_EQ(RunForkCase(c, 0), 1) << "property held without the option";
}

INSTANTIATE_TEST_SUITE_P(
    Flags, ForkFlagTest,
    testing::Values(
        ForkFlagCase{.name = "null_stdio",
                     .flag = VLIBC_FORK_NULL_STDIO,
                     .extra_setup = nullptr,
                     .holds = [] { return IsDevNull(0) && IsDevNull(1) && IsDevNull(2); }},
        ForkFlagCase{.name = "close_fds",
                     .flag = VLIBC_FORK_CLOSE_FDS,
                     .extra_setup = nullptr,
                     .holds =
                         [] {
                             // Standard streams stay; everything from 3 up goes.
                             return fcntl(3, F_GETFD) < 0 && fcntl(kStrayFd, F_GETFD) < 0 &&
                                    fcntl(2, F_GETFD) >= 0;
                         }},
        ForkFlagCase{.name = "clean_env_keeps_path",
                     .flag = VLIBC_FORK_CLEAN_ENV,
                     .extra_setup = nullptr,
                     .holds =
                         [] {
                             // Exactly one entry, PATH with the value set in the helper:
                             // VLIBC_PROC_TEST must be gone.
                             return environ && environ[0] &&
                                    std::string(environ[0]) == std::string("PATH=") + kTestPath &&
                                    !environ[1];
                         }},
        ForkFlagCase{.name = "clean_env_without_path",
                     .flag = VLIBC_FORK_CLEAN_ENV,
                     .extra_setup = [] { unsetenv("PATH"); },
                     .holds = [] { return !environ || !environ[0]; }},
        ForkFlagCase{.name = "chdir_root",
                     .flag = VLIBC_FORK_CHDIR_ROOT,
                     .extra_setup = nullptr,
                     .holds =
                         [] {
                             // getcwd returns null when the path does not fit, which counts as not
                             // holding.
                             char cwd[4096];
                             return getcwd(cwd, sizeof cwd) && std::string(cwd) == "/";
                         }},
        ForkFlagCase{.name = "setsid",
                     .flag = VLIBC_FORK_SETSID,
                     .extra_setup = nullptr,
                     .holds = [] { return getsid(0) == getpid(); }},
        ForkFlagCase{.name = "reset_priority",
                     .flag = VLIBC_FORK_RESET_PRIORITY,
                     .extra_setup = nullptr,
                     .holds =
                         [] {
                             // getpriority may legitimately return -1, so only a changed errno
                             // marks a failure.
                             errno = 0;
                             int nice_value = getpriority(PRIO_PROCESS, 0);
                             return errno == 0 && nice_value == 0;
                         }}),
    CaseName<ForkFlagCase>);

TEST(ProcFork, FlushesBufferedOutputBeforeForking) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/out";
    // "once" stays in the stdio buffer; nothing has reached the file before the fork.
    FILE *out = std::fopen(path.c_str(), "w");
    ASSERT_NE(out, nullptr);
    std::fputs("once", out);
    // If VLIBCProcFork flushes first, the child's copy of the buffer is empty and the file holds
    // "once"; otherwise the child flushes it and the parent's fclose writes it again, giving
    // "onceonce".
    pid_t pid = VLIBCProcFork(0);
    if (pid == 0) {
        // The child flushes its copy of the buffer, as exit() would.
        std::fflush(out);
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    WaitRaw(pid);
    std::fclose(out);
    EXPECT_EQ(ReadAll(path), "once");
}

TEST(ProcFork, DetachReturnsOneAndTheChildIsNoLongerOurs) {
    int fds[2];
    // The pipe carries the detached process's pid back; close-on-exec keeps it out of any program
    // exec'd.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    pid_t result = VLIBCProcFork(VLIBC_FORK_DETACH);
    // The process running this branch reports its own pid, which the parent then tries to wait
    // for.
    if (result == 0) {
        pid_t self = getpid();
        ssize_t n = write(fds[1], &self, sizeof self);
        _exit(n == sizeof self ? 0 : 1);
    }
    close(fds[1]);
    pid_t detached = -1;
    // The parent closed its write end first, so a child that exits without writing gives end of
    // file instead of a hang.
    ssize_t n = read(fds[0], &detached, sizeof detached);
    close(fds[0]);
    // With VLIBC_FORK_DETACH the parent gets 1, not a pid.
    EXPECT_EQ(result, 1);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof detached));
    // The reported process is no child of this one, so waitpid fails with ECHILD.
    EXPECT_EQ(waitpid(detached, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST(ProcForkCloseIO, ChildHasStandardStreamsOnDevNull) {
    testsupport::TempDir dir;
    const std::string stdio = dir.path() + "/stdio";
    int result = InHelper([&] {
        // The streams are redirected inside the helper, leaving the test process's own streams
        // untouched.
        int fd = open(stdio.c_str(), O_RDWR | O_CREAT, 0644);
        for (int std_fd = 0; std_fd <= 2; ++std_fd) {
            dup2(fd, std_fd);
        }
        pid_t pid = VLIBCProcForkCloseIO();
        if (pid == 0) {
            _exit(IsDevNull(0) && IsDevNull(1) && IsDevNull(2) ? 0 : 1);
        }
        if (pid < 0) {
            return 92;
        }
        int status = WaitRaw(pid);
        // The parent keeps its own streams.
        return WIFEXITED(status) && !IsDevNull(1) ? WEXITSTATUS(status) : 93;
    });
    EXPECT_EQ(result, 0);
}

// ---- VLIBCProcEndAfterFailedWait -----------------------------------------------------

TEST(ProcEndAfterFailedWait, RunningChildIsKilledAndReaped) {
    // The child blocks in pause() until a signal ends it.
    const pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    // errno is set first so the test can show the call leaves it as the caller had it.
    errno = EIO;
    // A running child is ended and reaped, and the result says it ended.
    EXPECT_EQ(VLIBCProcEndAfterFailedWait(pid), VLIBC_CHILD_ENDED);
    EXPECT_EQ(errno, EIO);
    // Nothing is left to reap.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A child that ignores SIGTERM (as xz may, started by a caller that ignores it) must still be
// ended: only SIGKILL is sure. The call runs in a helper process, so that a wait that never
// ends shows as a failure here instead of hanging the test.
TEST(ProcEndAfterFailedWait, ChildIgnoringSigtermIsKilledAndReaped) {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t helper = fork();
    if (helper == 0) {
        // Its own process group, so the timeout path can kill helper and child together with
        // kill(-helper).
        setpgid(0, 0);
        const pid_t child = fork();
        if (child == 0) {
            // SIGTERM is ignored before the ready byte is sent, so the call cannot end this child
            // with SIGTERM.
            signal(SIGTERM, SIG_IGN);
            (void)!write(ready[1], "r", 1);
            for (;;) {
                pause();
            }
        }
        char c;
        // Waiting for the byte makes sure the disposition is set before the call starts.
        if (child < 0 || read(ready[0], &c, 1) != 1) {
            _exit(90);
        }
        const int end = VLIBCProcEndAfterFailedWait(child);
        const bool gone = waitpid(child, nullptr, WNOHANG) == -1 && errno == ECHILD;
        _exit(end == VLIBC_CHILD_ENDED && gone ? 0 : 91);
    }
    ASSERT_GT(helper, 0);
    // Our copies of the pipe are closed; helper and child keep theirs.
    close(ready[0]);
    close(ready[1]);
    // The helper's end, or a bound far beyond what a kill and a reap take.
    int status = 0;
    pid_t r = 0;
    // 3000 polls of 10 ms give the helper about 30 seconds.
    for (int i = 0; i < 3000 && (r = waitpid(helper, &status, WNOHANG)) == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    if (r == 0) {
        // On timeout the whole group gets SIGKILL and the helper is reaped, so no process is left
        // behind.
        kill(-helper, SIGKILL);
        waitpid(helper, &status, 0);
        FAIL() << "the child that ignores SIGTERM was never reaped";
    }
    ASSERT_EQ(r, helper);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ProcEndAfterFailedWait, EndedChildIsReapedWithoutAKill) {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    ASSERT_GT(pid, 0);
    // Until it is a zombie, so that the probe finds its status.
    siginfo_t info{};
    // WNOWAIT waits until the child has exited but leaves it unreaped, so the call under test
    // still finds it as a zombie.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    // An exited child is reaped and reported as ended.
    EXPECT_EQ(VLIBCProcEndAfterFailedWait(pid), VLIBC_CHILD_ENDED);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
}

TEST(ProcEndAfterFailedWait, ProcessOfSomebodyElseIsLeftAlone) {
    // The test's parent is not its child: it must be reported as not ours and must still exist,
    // which kill(parent, 0) only checks.
    const pid_t parent = getppid();
    EXPECT_EQ(VLIBCProcEndAfterFailedWait(parent), VLIBC_CHILD_NOT_OURS);
    EXPECT_EQ(kill(parent, 0), 0);
}

// ---- VLIBCProcExecl and VLIBCProcExecv -----------------------------------------------

struct ExitCase {
    const char *name;
    const char *path;
    std::vector<std::string> args;  // at most three
    int expected;
};

class ExitStatusTest : public testing::TestWithParam<ExitCase> {
  protected:
    // Pads the arguments to three with null pointers; the first null ends the list, and the final
    // nullptr ends it when all three are set.
    static int Execl(const ExitCase &c) {
        std::vector<const char *> a(3, nullptr);
        for (size_t i = 0; i < c.args.size(); ++i) {
            a[i] = c.args[i].c_str();
        }
        return VLIBCProcExecl(c.path, 0, a[0], a[1], a[2], nullptr);
    }
    // For a negative expectation the record must hold an exec error from the source unit of the
    // form used; otherwise the marker must still be there.
    static void ExpectRecord(const ExitCase &c, const char *unit) {
        if (c.expected < 0) {
            EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_EXEC);
            EXPECT_STREQ(VLIBCErrorFile(), unit);
        } else {
            EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_READ) << "success must not record";
        }
    }
};

TEST_P(ExitStatusTest, Execl) {
    const ExitCase &c = GetParam();
    MarkRecord();
    EXPECT_EQ(Execl(c), c.expected);
    ExpectRecord(c, "proc_execl.cpp");
}

TEST_P(ExitStatusTest, Execv) {
    const ExitCase &c = GetParam();
    MarkRecord();
    EXPECT_EQ(VLIBCProcExecv(c.path, 0, c.args), c.expected);
    ExpectRecord(c, "proc_execv.cpp");
}

// Exit codes come back unchanged up to 255; a program that cannot be started also gives 255; a
// child killed by a signal gives -1.
INSTANTIATE_TEST_SUITE_P(
    Programs, ExitStatusTest,
    testing::Values(ExitCase{"true", "/bin/true", {}, 0}, ExitCase{"false", "/bin/false", {}, 1},
                    ExitCase{"exit_3", "/bin/sh", {"-c", "exit 3"}, 3},
                    ExitCase{"exit_255", "/bin/sh", {"-c", "exit 255"}, 255},
                    ExitCase{"missing_program", "/nonexistent/vlibc-test-program", {}, 255},
                    ExitCase{"killed_by_signal", "/bin/sh", {"-c", "kill -KILL $$"}, -1}),
    CaseName<ExitCase>);

TEST(ProcExecl, NullPathIsBadParameter) {
    EXPECT_EQ(VLIBCProcExecl(nullptr, 0, nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(VLIBCProcExecv(nullptr, 0, {}), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
}

// SIGCHLD dispositions under which the kernel reaps children by itself.
struct ReapingCase {
    const char *name;
    void (*handler)(int);
    // The sa_flags for the SIGCHLD action the case installs.
    int flags;
};

class AutoReapTest : public testing::TestWithParam<ReapingCase> {
  protected:
    // The disposition is saved before each case and put back after it, even when the case fails.
    void SetUp() override { ASSERT_EQ(sigaction(SIGCHLD, nullptr, &saved_), 0); }
    void TearDown() override { sigaction(SIGCHLD, &saved_, nullptr); }
    struct sigaction saved_ = {};
};

TEST_P(AutoReapTest, StatusIsStillSeenAndTheDispositionIsPutBack) {
    const ReapingCase &c = GetParam();
    struct sigaction action = {};
    action.sa_handler = c.handler;
    action.sa_flags = c.flags;
    sigemptyset(&action.sa_mask);
    // Under either disposition the kernel reaps exited children by itself, so a plain waitpid
    // would not see their status.
    ASSERT_EQ(sigaction(SIGCHLD, &action, nullptr), 0);

    // Both forms must still return the child's exit code.
    EXPECT_EQ(VLIBCProcExecl("/bin/sh", 0, "-c", "exit 7", nullptr), 7);
    EXPECT_EQ(VLIBCProcExecv("/bin/sh", 0, {"-c", "exit 9"}), 9);

    struct sigaction after = {};
    ASSERT_EQ(sigaction(SIGCHLD, nullptr, &after), 0);
    // The caller's handler and its SA_NOCLDWAIT bit are back after the calls.
    EXPECT_EQ(after.sa_handler, c.handler);
    EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, c.flags & SA_NOCLDWAIT);
}

INSTANTIATE_TEST_SUITE_P(Dispositions, AutoReapTest,
                         testing::Values(ReapingCase{"no_child_wait", SIG_DFL, SA_NOCLDWAIT},
                                         ReapingCase{"ignored", SIG_IGN, 0}),
                         CaseName<ReapingCase>);

// A program that writes its argument count and then each argument on a line to a fixed
// file (its standard output may be /dev/null and its environment cleared).
class ArgsScript : public testing::Test {
  protected:
    void SetUp() override {
        script_ = dir_.path() + "/show-args";
        out_ = dir_.path() + "/args.out";
        // Mode 0755 lets the calls execute the script directly; its #! line hands it to /bin/sh.
        WriteFile(script_,
                  "#!/bin/sh\n"
                  "{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > '" +
                      out_ + "'\n",
                  0755);
    }
    // Expected output: the argument count on the first line, then one line per argument.
    static std::string Lines(const std::vector<std::string> &args) {
        std::string text = std::to_string(args.size()) + "\n";
        for (const std::string &a : args) {
            text += a + "\n";
        }
        return text;
    }
    testsupport::TempDir dir_;
    std::string script_;
    std::string out_;
};

TEST_F(ArgsScript, RunPassesArgumentsUpToTheFirstNull) {
    // Passed after -rf only to be echoed; the script does nothing with its arguments but write
    // them out.
    const std::string target = dir_.path() + "/victim";
    struct Case {
        const char *a1, *a2, *a3, *a4;
        std::vector<std::string> expected;
    };
    // The four slots end at the first null: the last case passes "c" after a null, and it must not
    // arrive.
    const std::vector<Case> cases = {
        {"-rf", target.c_str(), nullptr, nullptr, {"-rf", target}},
        {nullptr, nullptr, nullptr, nullptr, {}},
        {"1", "2", "3", "4", {"1", "2", "3", "4"}},
        {"a", nullptr, "c", nullptr, {"a"}},
    };
    for (const Case &c : cases) {
        // Earlier output is removed so that each case reads only its own.
        std::remove(out_.c_str());
        EXPECT_EQ(VLIBCProcRun(script_.c_str(), c.a1, c.a2, c.a3, c.a4), 0);
        EXPECT_EQ(ReadAll(out_), Lines(c.expected));
    }
}

TEST_F(ArgsScript, ExecvPassesEveryArgumentVerbatim) {
    // Shell syntax, an empty string and spaces must each arrive as one unchanged argument, since
    // no shell parses them.
    const std::vector<std::string> args = {"a;touch x", "-rf",       "$(touch y)", "*",
                                           "",          "two words", "'quoted'",   "> redirected"};
    ASSERT_EQ(VLIBCProcExecv(script_.c_str(), 0, args), 0);
    EXPECT_EQ(ReadAll(out_), Lines(args));
}

TEST(ProcExecv, StdoutDescriptorAppendsWhateverTheFlags) {
    testsupport::TempDir dir;
    const std::string log = dir.path() + "/log";
    // No flags, null stdio with closed descriptors, and one more set of bits; in every case the
    // given descriptor must become the child's output.
    const std::vector<int> flag_sets = {0, VLIBC_FORK_NULL_STDIO | VLIBC_FORK_CLOSE_FDS, 0xBB};
    for (int flags : flag_sets) {
        SCOPED_TRACE(flags);
        WriteFile(log, "first\n");
        // The log is opened for append and close-on-exec, yet echo's line must land after "first".
        int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(VLIBCProcExecv("/bin/echo", flags, {"second"}, fd), 0);
        close(fd);
        EXPECT_EQ(ReadAll(log), "first\nsecond\n");
    }
}

TEST(ProcExecv, CleanEnvironmentKeepsOnlyPath) {
    const char *path = std::getenv("PATH");
    ASSERT_NE(path, nullptr);
    testsupport::TempDir dir;
    const std::string out = dir.path() + "/env";
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    setenv("VLIBC_PROC_TEST", "1", 1);
    // /usr/bin/env prints its environment to the given descriptor.
    EXPECT_EQ(VLIBCProcExecv("/usr/bin/env", VLIBC_FORK_CLEAN_ENV, {}, fd), 0);
    unsetenv("VLIBC_PROC_TEST");
    close(fd);
    // Only PATH survives, with the test process's own value.
    EXPECT_EQ(ReadAll(out), std::string("PATH=") + path + "\n");
}

// ---- VLIBCProcPopenv, VLIBCProcPopen, VLIBCProcPclose ----------------------------------

constexpr const char *kBothStreams = "echo out; echo err >&2";

// The mode string passed to VLIBCProcPopen and the text expected from the pipe.
struct ReadModeCase {
    const char *name;
    const char *mode;
    const char *expected;
};

class ReadModeTest : public testing::TestWithParam<ReadModeCase> {};

TEST_P(ReadModeTest, ChoosesWhichStreamsReachThePipe) {
    const ReadModeCase &c = GetParam();
    // The shell writes "out" to standard output and "err" to standard error.
    FILE *stream = VLIBCProcPopen("/bin/sh", c.mode, "-c", kBothStreams, nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ReadStream(stream), c.expected);
    EXPECT_EQ(VLIBCProcPclose(stream), 0);
}

// r alone gives standard output, B adds standard error, E gives standard error only, in either
// letter order; when both B and E appear the later letter decides.
INSTANTIATE_TEST_SUITE_P(Modes, ReadModeTest,
                         testing::Values(ReadModeCase{"r", "r", "out\n"},
                                         ReadModeCase{"rB", "rB", "out\nerr\n"},
                                         ReadModeCase{"rE", "rE", "err\n"},
                                         ReadModeCase{"Er", "Er", "err\n"},
                                         ReadModeCase{"rEB_later_wins", "rEB", "out\nerr\n"},
                                         ReadModeCase{"rBE_later_wins", "rBE", "err\n"}),
                         CaseName<ReadModeCase>);

TEST(ProcPopenv, InvalidArgumentsAreBadParameters) {
    char arg0[] = "/bin/true";
    char *const argv[] = {arg0, nullptr};
    // Modes naming both directions, nothing, an unknown letter, an uppercase R or a space are all
    // refused.
    for (const char *mode : {"rw", "", "rx", "wr", "R", "r w"}) {
        SCOPED_TRACE(mode);
        MarkRecord();
        EXPECT_EQ(VLIBCProcPopenv("/bin/true", mode, argv), nullptr);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
    }
    // A null path, mode or argument vector is refused too.
    EXPECT_EQ(VLIBCProcPopenv(nullptr, "r", argv), nullptr);
    EXPECT_EQ(VLIBCProcPopenv("/bin/true", nullptr, argv), nullptr);
    EXPECT_EQ(VLIBCProcPopenv("/bin/true", "r", nullptr), nullptr);
    EXPECT_EQ(VLIBCProcPopen(nullptr, "r", nullptr), nullptr);
    MarkRecord();
    EXPECT_EQ(VLIBCProcPopen("/bin/true", nullptr, nullptr), nullptr);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
}

// argv[0] is passed as given, not replaced by the path.
TEST(ProcPopenv, ArgumentZeroIsTheCallersFirstElement) {
    char arg0[] = "custom-name";
    char arg1[] = "-c";
    char arg2[] = "echo \"$0\"";
    char *const argv[] = {arg0, arg1, arg2, nullptr};
    FILE *stream = VLIBCProcPopenv("/bin/sh", "r", argv);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(ReadStream(stream), "custom-name\n");
    EXPECT_EQ(VLIBCProcPclose(stream), 0);
}

TEST(ProcPopen, WriteModeFeedsTheChildsInput) {
    testsupport::TempDir dir;
    const std::string out = dir.path() + "/copy";
    // tee copies its input to the named file; the file is complete once pclose has waited for tee.
    FILE *stream = VLIBCProcPopen("/usr/bin/tee", "w", out.c_str(), nullptr);
    ASSERT_NE(stream, nullptr);
    std::fputs("hello\nworld\n", stream);
    EXPECT_EQ(VLIBCProcPclose(stream), 0);
    EXPECT_EQ(ReadAll(out), "hello\nworld\n");
}

// An 'e' in the mode sets close-on-exec on the stream's descriptor; without it the flag stays
// clear.
TEST(ProcPopen, CloseOnExecOfTheCallersEndFollowsTheELetter) {
    struct Case {
        const char *mode;
        bool cloexec;
    };
    for (const Case &c : {Case{"r", false}, Case{"re", true}, Case{"w", false}, Case{"we", true}}) {
        SCOPED_TRACE(c.mode);
        FILE *stream = VLIBCProcPopen("/bin/true", c.mode, nullptr);
        ASSERT_NE(stream, nullptr);
        int fd_flags = fcntl(fileno(stream), F_GETFD);
        ASSERT_GE(fd_flags, 0);
        EXPECT_EQ((fd_flags & FD_CLOEXEC) != 0, c.cloexec);
        EXPECT_EQ(VLIBCProcPclose(stream), 0);
    }
}

struct CloseStatusCase {
    const char *name;
    const char *path;
    const char *script;
    int raw_status;
};

class PcloseStatusTest : public testing::TestWithParam<CloseStatusCase> {};

// pclose returns the wait status as waitpid gives it, not the exit code: exit 1 is 256, a SIGTERM
// death is the signal number itself, and a program that cannot start shows as exit code 127.
TEST_P(PcloseStatusTest, ReturnsTheRawWaitStatus) {
    const CloseStatusCase &c = GetParam();
    FILE *stream = VLIBCProcPopen(c.path, "r", "-c", c.script, nullptr);
    ASSERT_NE(stream, nullptr);
    // The output is drained before closing.
    ReadStream(stream);
    EXPECT_EQ(VLIBCProcPclose(stream), c.raw_status);
}

INSTANTIATE_TEST_SUITE_P(
    Children, PcloseStatusTest,
    testing::Values(CloseStatusCase{"exit_0", "/bin/sh", "exit 0", 0},
                    CloseStatusCase{"exit_1", "/bin/sh", "exit 1", 256},
                    CloseStatusCase{"exit_200", "/bin/sh", "exit 200", 200 << 8},
                    CloseStatusCase{"terminated", "/bin/sh", "kill -TERM $$", SIGTERM},
                    CloseStatusCase{"missing_program", "/nonexistent/vlibc-test", "", 127 << 8}),
    CaseName<CloseStatusCase>);

TEST(ProcPclose, ForeignStreamIsRefusedAndLeftOpen) {
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/plain";
    FILE *plain = std::fopen(path.c_str(), "w");
    ASSERT_NE(plain, nullptr);
    // A stream that no VLIBCProcPopen call opened is refused with a child error from
    // proc_pclose.cpp and is not closed.
    EXPECT_EQ(VLIBCProcPclose(plain), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_CHILD);
    EXPECT_STREQ(VLIBCErrorFile(), "proc_pclose.cpp");
    // Still ours to use and close.
    EXPECT_GE(std::fputs("still open", plain), 0);
    EXPECT_EQ(std::fclose(plain), 0);
    EXPECT_EQ(ReadAll(path), "still open");

    EXPECT_EQ(VLIBCProcPclose(nullptr), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
}

TEST(ProcPclose, SecondCloseOfTheSameStreamIsRefused) {
    FILE *stream = VLIBCProcPopen("/bin/true", "r", nullptr);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(VLIBCProcPclose(stream), 0);
    MarkRecord();
    // The record is gone; the dangling pointer is only compared, never used.
    EXPECT_EQ(VLIBCProcPclose(stream), -1);
    EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_CHILD);
}

// Polls every 10 ms until the file exists; false once the limit has passed.
bool WaitForFile(const std::string &path, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    struct stat st;
    while (stat(path.c_str(), &st) != 0) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

TEST(ProcPopen, LaterChildDoesNotHoldAnEarlierPipeOpen) {
    testsupport::TempDir dir;
    const std::string ended = dir.path() + "/first-ended";
    // The first child copies its input with cat and then creates `ended`, so the file appears only
    // after cat has seen end of file on its pipe.
    FILE *first =
        VLIBCProcPopen("/bin/sh", "w", "-c", "cat; : > \"$1\"", "sh", ended.c_str(), nullptr);
    ASSERT_NE(first, nullptr);
    // Lives until its input is closed, i.e. until the end of the test.
    FILE *second = VLIBCProcPopen("/bin/cat", "w", nullptr);
    ASSERT_NE(second, nullptr);

    // Drop our write end of the first pipe while the stream stays valid for pclose.
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null_fd, 0);
    // dup2 over the stream's descriptor closes our write end of the first pipe while the FILE
    // stays valid; had the second child inherited that end, the first cat would never see end of
    // file.
    ASSERT_EQ(dup2(null_fd, fileno(first)), fileno(first));
    close(null_fd);

    EXPECT_TRUE(WaitForFile(ended, 20s))
        << "the first child never saw end of file: the second child holds its pipe";
    // In this order nothing can hang, even when the check above failed.
    EXPECT_EQ(VLIBCProcPclose(second), 0);
    EXPECT_EQ(VLIBCProcPclose(first), 0);
}

// ---- VLIBCProcFgets, VLIBCProcWrite --------------------------------------------------

constexpr int kCallerErrno = ENOTTY;

// A pipe whose read end is wrapped in a stdio stream for VLIBCProcFgets and whose write end stays
// a raw descriptor.
class PipeFixture : public testing::Test {
  protected:
    void SetUp() override {
        int fds[2];
        // Close-on-exec keeps the pipe out of any program the tests start.
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        write_fd_ = fds[1];
        in_ = fdopen(fds[0], "r");
        ASSERT_NE(in_, nullptr);
    }
    void TearDown() override {
        if (write_fd_ >= 0) {
            close(write_fd_);
        }
        std::fclose(in_);
    }
    // Closing the writer gives the reader end of file; -1 keeps TearDown from closing it again.
    void CloseWriter() {
        close(write_fd_);
        write_fd_ = -1;
    }
    FILE *in_ = nullptr;
    int write_fd_ = -1;
};

TEST_F(PipeFixture, FgetsReadsLinesAndKeepsErrno) {
    // No newline after "two", so the second call returns the last, partial line.
    ASSERT_EQ(write(write_fd_, "one\ntwo", 7), 7);
    CloseWriter();
    char buf[16];
    errno = kCallerErrno;
    EXPECT_EQ(VLIBCProcFgets(buf, sizeof buf, in_), buf);
    EXPECT_EQ(errno, kCallerErrno);
    EXPECT_STREQ(buf, "one\n");
    EXPECT_EQ(VLIBCProcFgets(buf, sizeof buf, in_), buf);
    EXPECT_STREQ(buf, "two");
    errno = kCallerErrno;
    // At end of file the result is null and errno is left alone.
    EXPECT_EQ(VLIBCProcFgets(buf, sizeof buf, in_), nullptr);
    EXPECT_EQ(errno, kCallerErrno) << "end of file";
}

TEST_F(PipeFixture, FgetsBadArguments) {
    char buf[16];
    struct Case {
        char *buf;
        int size;
        FILE *stream;
    };
    // A null buffer, a size of 0 or below and a null stream are refused; errno stays the caller's
    // and the record says bad parameter.
    for (const Case &c :
         {Case{nullptr, 16, in_}, Case{buf, 0, in_}, Case{buf, -1, in_}, Case{buf, 16, nullptr}}) {
        MarkRecord();
        errno = kCallerErrno;
        EXPECT_EQ(VLIBCProcFgets(c.buf, c.size, c.stream), nullptr);
        EXPECT_EQ(errno, kCallerErrno);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
    }
}

TEST_F(PipeFixture, FgetsRetriesAfterAnInterruptingSignal) {
    struct sigaction action = {};
    struct sigaction saved = {};
    // A capture-less lambda converts to the plain function pointer sa_handler needs; it only has
    // to interrupt the read.
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocked read fails with EINTR
    ASSERT_EQ(sigaction(SIGUSR1, &action, &saved), 0);

    // The signal must reach this thread, which blocks in the read.
    const pthread_t reader = pthread_self();
    std::thread writer([&] {
        // The signal comes at about 200 ms while the read blocks; data only at about 400 ms, so a
        // call that gave up on EINTR would return null.
        std::this_thread::sleep_for(200ms);
        pthread_kill(reader, SIGUSR1);
        std::this_thread::sleep_for(200ms);
        (void)!write(write_fd_, "late\n", 5);
    });
    char buf[16];
    errno = kCallerErrno;
    char *got = VLIBCProcFgets(buf, sizeof buf, in_);
    const int after = errno;
    writer.join();
    sigaction(SIGUSR1, &saved, nullptr);

    ASSERT_EQ(got, buf);
    EXPECT_STREQ(buf, "late\n");
    // The retry hides the EINTR from the caller's errno.
    EXPECT_EQ(after, kCallerErrno);
}

TEST_F(PipeFixture, WriteReturnsTheCountAndKeepsErrno) {
    errno = kCallerErrno;
    // Returns the bytes written and keeps the caller's errno.
    EXPECT_EQ(VLIBCProcWrite(write_fd_, "abc\n", 4), 4);
    EXPECT_EQ(errno, kCallerErrno);
    char buf[16];
    ASSERT_EQ(VLIBCProcFgets(buf, sizeof buf, in_), buf);
    EXPECT_STREQ(buf, "abc\n");

    // A descriptor that is not open: the failure is returned, errno stays the caller's.
    int closed = dup(write_fd_);
    ASSERT_GE(closed, 0);
    close(closed);
    errno = kCallerErrno;
    EXPECT_EQ(VLIBCProcWrite(closed, "x", 1), -1);
    EXPECT_EQ(errno, kCallerErrno);
}

TEST_F(PipeFixture, WriteBadArguments) {
    struct Case {
        int fd;
        const void *buf;
        size_t length;
    };
    // A null buffer, a zero length and a negative descriptor are refused.
    for (const Case &c : {Case{write_fd_, nullptr, 1}, Case{write_fd_, "x", 0}, Case{-1, "x", 1}}) {
        MarkRecord();
        errno = kCallerErrno;
        EXPECT_EQ(VLIBCProcWrite(c.fd, c.buf, c.length), -1);
        EXPECT_EQ(errno, kCallerErrno);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
    }
}

}  // namespace
