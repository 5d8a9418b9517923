#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "vlibc/vlibc_error.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_raii.h"

namespace {

constexpr uid_t kOtherUser = 1000;

std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream(path, std::ios::binary) << content;
}

// What may stand at a fixed name before we come: each plants itself at `name`; `victim`
// is a file of ours elsewhere that a link may point to.
struct Plant {
    std::string what;
    std::function<void(const std::string &name, const std::string &victim)> make;
};

const std::vector<Plant> kPlants = {
    {"nothing", [](const std::string &, const std::string &) {}},
    {"fifo",
     [](const std::string &n, const std::string &) { ASSERT_EQ(::mkfifo(n.c_str(), 0666), 0); }},
    {"link", [](const std::string &n,
                const std::string &v) { ASSERT_EQ(::symlink(v.c_str(), n.c_str()), 0); }},
    {"dangling link",
     [](const std::string &n, const std::string &v) {
         ASSERT_EQ(::symlink((v + ".new").c_str(), n.c_str()), 0);
     }},
    {"hard link", [](const std::string &n,
                     const std::string &v) { ASSERT_EQ(::link(v.c_str(), n.c_str()), 0); }},
    {"other user's file",
     [](const std::string &n, const std::string &) {
         WriteFile(n, "planted\n");
         ASSERT_EQ(::chown(n.c_str(), kOtherUser, kOtherUser), 0);
         ASSERT_EQ(::chmod(n.c_str(), 0666), 0);
     }},
    {"own file", [](const std::string &n, const std::string &) { WriteFile(n, "old\n"); }},
    {"empty directory",
     [](const std::string &n, const std::string &) { ASSERT_EQ(::mkdir(n.c_str(), 0777), 0); }},
    {"socket",
     [](const std::string &n, const std::string &) {
         vlibc::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(n.size(), sizeof addr.sun_path);
         n.copy(addr.sun_path, n.size());
         ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
     }},
};

class FixedName : public ::testing::TestWithParam<Plant> {
  protected:
    void SetUp() override {
        // Short: a socket's name must fit its address.
        name_ = dir_.path() + "/s";
        victim_ = dir_.path() + "/victim";
        WriteFile(victim_, "keep me\n");
        GetParam().make(name_, victim_);
    }
    void ExpectVictimUntouched() {
        EXPECT_EQ(ReadAll(victim_), "keep me\n");
        struct stat st {};
        EXPECT_NE(::lstat((victim_ + ".new").c_str(), &st), 0);
    }

    testsupport::TempDir dir_;
    std::string name_;
    std::string victim_;
};

// A new file of our own, mode 0600, whatever stood at the name; never blocks.
TEST_P(FixedName, ScratchOpenMakesANewFileOfOurOwn) {
    vlibc::UniqueFd fd(VLIBCFileScratchOpen(name_.c_str(), O_RDWR | O_TRUNC, 0600));
    ASSERT_TRUE(fd) << std::strerror(errno);
    ASSERT_EQ(::write(fd.get(), "ours\n", 5), 5);
    struct stat st {};
    ASSERT_EQ(::lstat(name_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadAll(name_), "ours\n");
    EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    ExpectVictimUntouched();
}

// Only a regular file of ours with one name is used; anything else is refused and left.
TEST_P(FixedName, OwnedOpenUsesOnlyAFileOfOurOwn) {
    const std::string what = GetParam().what;
    struct stat before {};
    const bool existed = ::lstat(name_.c_str(), &before) == 0;
    const bool usable = what == "nothing" || what == "own file";
    vlibc::UniqueFd fd(VLIBCFileOwnedOpen(name_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
    EXPECT_EQ(static_cast<bool>(fd), usable);
    if (usable) {
        ASSERT_EQ(::write(fd.get(), "ours\n", 5), 5);
        EXPECT_EQ(ReadAll(name_), "ours\n");  // truncated first
        EXPECT_EQ(::fcntl(fd.get(), F_GETFL) & O_NONBLOCK, 0);
    } else {
        EXPECT_TRUE(errno == EPERM || errno == ELOOP || errno == ENXIO || errno == EISDIR) << errno;
        struct stat after {};
        ASSERT_EQ(::lstat(name_.c_str(), &after), 0);
        EXPECT_TRUE(existed);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
    }
    ExpectVictimUntouched();
}

INSTANTIATE_TEST_SUITE_P(Plants, FixedName, ::testing::ValuesIn(kPlants), [](const auto &p) {
    std::string name;
    for (char c : p.param.what) {
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
});

TEST(ScratchOpen, ADirectoryWithContentStaysAndFails) {
    testsupport::TempDir dir;
    const std::string name = dir.path() + "/s";
    ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
    WriteFile(name + "/inside", "x");
    EXPECT_EQ(VLIBCFileScratchOpen(name.c_str(), O_WRONLY, 0600), -1);
    EXPECT_EQ(ReadAll(name + "/inside"), "x");
    EXPECT_EQ(VLIBCFileScratchOpen(nullptr, O_WRONLY, 0600), -1);
    EXPECT_EQ(VLIBCFileOwnedOpen("", O_WRONLY, 0600), -1);
}

// ---------------------------------------------------------------------------------------
// Somebody who plants at the name again and again, each time between our removal and our
// open: strace makes the open of that one name fail with EEXIST the first times.

constexpr char kScratchChildEnv[] = "VLIBC_SCRATCH_OPEN_CHILD";
constexpr int kScratchOpened = 0;
constexpr int kScratchRefused = 3;  // -1, errno EEXIST, error record VLIBC_ERR_OPEN
constexpr int kScratchOther = 4;

// This test program started again by the test below: it only opens the scratch file and
// tells the outcome by its exit status, before any test runs.
const bool kScratchChild = [] {
    const char *path = std::getenv(kScratchChildEnv);
    if (!path) {
        return false;
    }
    if (VLIBCFileScratchOpen(path, O_WRONLY, 0600) >= 0) {
        ::_exit(kScratchOpened);
    }
    ::_exit(errno == EEXIST && VLIBCErrorCode() == VLIBC_ERR_OPEN ? kScratchRefused
                                                                  : kScratchOther);
}();

struct PlantedAgain {
    std::string name;
    std::string when;  // strace's injection steps: which opens of the name fail
    int status;
    int opens;
};

void PrintTo(const PlantedAgain &c, std::ostream *os) {
    *os << c.name;
}

class ScratchPlantedAgain : public ::testing::TestWithParam<PlantedAgain> {};

TEST_P(ScratchPlantedAgain, BoundedAttempts) {
    const PlantedAgain &c = GetParam();
    ASSERT_FALSE(kScratchChild);
    testsupport::TempDir dir;
    const std::string name = dir.path() + "/s";
    const std::string trace = dir.path() + "/trace";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    const std::string inject = "inject=openat:error=EEXIST:when=" + c.when;
    const char *argv[] = {"strace",      "-qq",          "-f",   "-P",           name.c_str(),
                          "-e",          "trace=openat", "-e",   inject.c_str(), "-o",
                          trace.c_str(), self.c_str(),   nullptr};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv(kScratchChildEnv, name.c_str(), 1);
        ::execv("/usr/bin/strace", const_cast<char *const *>(argv));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << ReadAll(trace);
    // Every open of the name is in the trace, the refused ones marked as injected.
    std::istringstream lines(ReadAll(trace));
    int opens = 0;
    for (std::string line; std::getline(lines, line);) {
        opens += line.find("openat(") != std::string::npos &&
                 line.find("\"" + name + "\"") != std::string::npos;
    }
    EXPECT_EQ(opens, c.opens) << ReadAll(trace);
    struct stat st {};
    EXPECT_EQ(::lstat(name.c_str(), &st) == 0, c.status == kScratchOpened);
}

// Eight attempts: the eighth open may still win, after that the caller gets the failure.
const std::vector<PlantedAgain> kPlantedAgain = {
    {"Once", "1", kScratchOpened, 2},
    {"SevenTimes", "1..7", kScratchOpened, 8},
    {"EightTimes", "1..8", kScratchRefused, 8},
    // Far more than any bound: a routine that kept trying would win at the 101st open.
    {"AHundredTimes", "1..100", kScratchRefused, 8},
};

INSTANTIATE_TEST_SUITE_P(Plants, ScratchPlantedAgain, ::testing::ValuesIn(kPlantedAgain),
                         [](const auto &p) { return p.param.name; });

// Adding to a file of ours keeps what it holds.
TEST(OwnedOpen, AppendKeepsContent) {
    testsupport::TempDir dir;
    const std::string name = dir.path() + "/s";
    WriteFile(name, "first\n");
    vlibc::UniqueFd fd(VLIBCFileOwnedOpen(name.c_str(), O_WRONLY | O_APPEND, 0));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd.get(), "second\n", 7), 7);
    EXPECT_EQ(ReadAll(name), "first\nsecond\n");
}

}  // namespace
