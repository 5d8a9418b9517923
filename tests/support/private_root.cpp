/*
 * Forks a child that unshares its mount and IPC namespaces, mounts an empty tmpfs on a scratch
 * directory, creates the requested directories, chroots there and runs the body. The child
 * collects the body's gtest failures with a fake reporter, writes their text into a pipe and
 * leaves by _exit. The parent reads the pipe to end of file, reaps the child and folds the text,
 * exit status or signal into one AssertionResult.
 */
#include "tests/support/private_root.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string_view>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>

#include "tests/support/temp_dir.h"
#include "vlibc/vlibc_raii.h"

namespace testsupport {

namespace {

// Armed with alarm() in the child; SIGALRM's default action kills it, and the parent reports that
// signal as the time limit.
constexpr unsigned kTimeoutSeconds = 60;

// Retries after EINTR and after partial writes; any other error or a zero-byte write drops the
// rest silently.
void WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// stdio is flushed by hand because _exit skips it; _exit also skips atexit handlers and static
// destructors. Codes: 0 passed, 1 failures reported, 2 set-up failed.
[[noreturn]] void Exit(int fd, std::string_view text, int code) {
    WriteAll(fd, text);
    std::fflush(nullptr);
    ::_exit(code);
}

// Reads errno at the call, so the failing call must come last; the directory loop sets errno from
// its error_code for that reason.
[[noreturn]] void SetupFailed(int fd, const std::string &what) {
    Exit(fd, "private root set-up: " + what + ": " + std::strerror(errno), 2);
}

// Sets up the sandbox and runs the body; never returns to the test framework, so the
// child neither runs the remaining tests nor tears down what the parent owns.
[[noreturn]] void ChildMain(int fd, const std::string &root, const std::vector<std::string> &dirs,
                            const std::function<void()> &body) {
    ::alarm(kTimeoutSeconds);
    if (::unshare(CLONE_NEWNS | CLONE_NEWIPC) != 0) {
        SetupFailed(fd, "unshare");
    }
    // Keeps every mount made from here on out of the host's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        SetupFailed(fd, "make / private");
    }
    // Mounted only in the child's namespace, so the parent still sees an empty scratch directory
    // and can remove it afterwards.
    if (::mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        SetupFailed(fd, "mount tmpfs on " + root);
    }
    for (const std::string &dir : dirs) {
        const std::filesystem::path path = std::filesystem::path(root) / dir;
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        if (ec) {
            errno = ec.value();
            SetupFailed(fd, "create " + dir);
        }
        // create_directories applies the umask, so "tmp" gets the sticky, world-writable mode
        // explicitly.
        if (dir == "tmp" && ::chmod(path.c_str(), 01777) != 0) {
            SetupFailed(fd, "chmod " + dir);
        }
    }
    if (::chroot(root.c_str()) != 0) {
        SetupFailed(fd, "chroot " + root);
    }
    if (::chdir("/") != 0) {
        SetupFailed(fd, "chdir /");
    }

    ::testing::TestPartResultArray results;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
        try {
            body();
        } catch (const std::exception &e) {
            ADD_FAILURE() << "body threw: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "body threw an unknown exception";
        }
    }
    // Only failed parts are sent; one failed EXPECT_EQ gives "foo_test.cpp:12: <message>\n" and
    // exit code 1.
    std::string text;
    for (int i = 0; i < results.size(); ++i) {
        const ::testing::TestPartResult &result = results.GetTestPartResult(i);
        if (!result.failed()) {
            continue;
        }
        text += result.file_name() ? result.file_name() : "(unknown file)";
        text += ":" + std::to_string(result.line_number()) + ": " + result.message() + "\n";
    }
    Exit(fd, text, text.empty() ? 0 : 1);
}

}  // namespace

::testing::AssertionResult RunInPrivateRoot(const std::vector<std::string> &dirs,
                                            const std::function<void()> &body) {
    TempDir mount_point;
    int ends[2];
    // O_CLOEXEC keeps programs the child execs from holding the write end, which would keep the
    // parent's read from reaching end of file after the child exits.
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return ::testing::AssertionFailure() << "pipe: " << std::strerror(errno);
    }
    vlibc::UniqueFd read_end(ends[0]);
    vlibc::UniqueFd write_end(ends[1]);

    // Output still buffered here would otherwise be written twice.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
    }
    if (pid == 0) {
        read_end.reset();
        ChildMain(write_end.get(), mount_point.path(), dirs, body);
    }
    write_end.reset();

    // Reads to end of file before waiting, since a child blocked on a full pipe would never exit
    // while the parent sat in waitpid.
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        text.append(chunk, static_cast<size_t>(n));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return ::testing::AssertionFailure() << "waitpid: " << std::strerror(errno);
        }
    }

    // Text alone fails the run even with status 0; a nonzero status with no text adds that status,
    // and a signal adds its number, keeping any partial text.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && text.empty()) {
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "in private root:\n" << text;
    if (WIFSIGNALED(status)) {
        failure << "child killed by signal " << WTERMSIG(status)
                << (WTERMSIG(status) == SIGALRM ? " (time limit reached)" : "");
    } else if (WIFEXITED(status) && text.empty()) {
        failure << "child exited with status " << WEXITSTATUS(status);
    }
    return failure;
}

}  // namespace testsupport
