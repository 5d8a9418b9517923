#include <cctype>
#include <cerrno>
#include <cstring>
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
#include <unistd.h>

#include "tests/support/temp_dir.h"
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
