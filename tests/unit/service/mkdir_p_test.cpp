// VELAFSMkdirP: modes, owners, non-directories in the way, and where the walk stopped.
#include <cerrno>
#include <filesystem>
#include <string>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "service/service.h"
#include "tests/support/private_root.h"
#include "tests/unit/service/service_test_files.h"
#include "vlibc/vlibc_error.h"

namespace {

using servicetest::WriteFile;

// lstat looks at a link itself, not its target; a failed call is reported but a zeroed stat is
// returned.
struct stat StatOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(VELAFSMkdirP, ModesAndOwner) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"tmp"}, [] {
        ::umask(022);
        // Each directory this call makes gets 0770 even though umask 022 would clear group write.
        ASSERT_EQ(VELAFSMkdirP("/tmp/a/b/c", nullptr, 0, -1, -1, 0770), 0);
        for (const char *dir : {"/tmp/a", "/tmp/a/b", "/tmp/a/b/c"}) {
            EXPECT_EQ(StatOf(dir).st_mode & 07777, 0770u) << dir;
        }
        // The caller's umask is back.
        EXPECT_EQ(::umask(027), 022u);
        // Mode -1 uses the umask: 0777 with 027 cleared gives 0750; the trailing slash is
        // accepted.
        ASSERT_EQ(VELAFSMkdirP("/tmp/m/n/", nullptr, 0, -1, -1, -1), 0);
        EXPECT_EQ(StatOf("/tmp/m/n").st_mode & 07777, 0750u);

        // Only the directories this call makes get the owner; -1 takes the effective id.
        ASSERT_EQ(VELAFSMkdirP("/tmp/a/o/p", nullptr, 0, 1234, -1, 0755), 0);
        EXPECT_EQ(StatOf("/tmp/a").st_uid, 0u);
        EXPECT_EQ(StatOf("/tmp/a/o").st_uid, 1234u);
        EXPECT_EQ(StatOf("/tmp/a/o/p").st_uid, 1234u);
        EXPECT_EQ(StatOf("/tmp/a/o/p").st_gid, ::getegid());
        ASSERT_EQ(VELAFSMkdirP("/tmp/a/g", nullptr, 0, -1, 99, 0755), 0);
        EXPECT_EQ(StatOf("/tmp/a/g").st_uid, ::geteuid());
        EXPECT_EQ(StatOf("/tmp/a/g").st_gid, 99u);

        // Existing directories, doubled slashes and a relative path are fine.
        const char *path = "/tmp//a/b";
        const char *stop = nullptr;
        EXPECT_EQ(VELAFSMkdirP(path, &stop, 0, -1, -1, -1), 0);
        // All parts exist, so stop ends at the terminator: "/tmp//a/b" is 9 characters long.
        EXPECT_EQ(stop, path + 9);
        ASSERT_EQ(::chdir("/tmp"), 0);
        EXPECT_EQ(VELAFSMkdirP("rel/x", nullptr, 0, -1, -1, -1), 0);
        EXPECT_TRUE(S_ISDIR(StatOf("/tmp/rel/x").st_mode));
    }));
}

// A regular file placed in the way of the requested path.
struct InTheWay {
    const char *name;
    const char *file;  // regular file made first
    const char *path;  // asked for
    // Offset of stop, the end of the component that failed.
    int stop;          // offset of the failed-at position
    int err;
    int code;
};

class VELAFSMkdirPInTheWay : public ::testing::TestWithParam<InTheWay> {};

TEST_P(VELAFSMkdirPInTheWay, FailsOrReplaces) {
    const InTheWay c = GetParam();
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"x"}, [&c] {
        std::filesystem::create_directories(std::filesystem::path(c.file).parent_path());
        WriteFile(c.file, "data");
        const char *stop = nullptr;
        errno = 0;
        VLIBCErrorSet(0, nullptr, 0);
        // Without replace the file blocks the walk: a middle component gives ENOTDIR, the last one
        // EEXIST, and stop ends at that component, 4 for "/x/y" and 6 for "/x/y/z".
        EXPECT_EQ(VELAFSMkdirP(c.path, &stop, 0, -1, -1, 0755), -1);
        EXPECT_EQ(errno, c.err);
        EXPECT_EQ(VLIBCErrorCode(), c.code);
        EXPECT_EQ(stop - c.path, c.stop);
        EXPECT_TRUE(S_ISREG(StatOf(c.file).st_mode));

        // With replace the file goes and the directories come.
        EXPECT_EQ(VELAFSMkdirP(c.path, &stop, 1, -1, -1, 0755), 0);
        // On success stop ends at the terminator.
        EXPECT_EQ(*stop, '\0');
        EXPECT_TRUE(S_ISDIR(StatOf(c.file).st_mode));
        EXPECT_TRUE(S_ISDIR(StatOf("/x/y/z").st_mode));
    }));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VELAFSMkdirPInTheWay,
    ::testing::Values(
        InTheWay{"Middle", "/x/y", "/x/y/z", 4, ENOTDIR, VLIBC_ERR_NOT_A_DIRECTORY},
        InTheWay{"Last", "/x/y/z", "/x/y/z", 6, EEXIST, VLIBC_ERR_NOT_A_DIRECTORY_END},
        InTheWay{"LastWithSlash", "/x/y/z", "/x/y/z//", 6, EEXIST, VLIBC_ERR_NOT_A_DIRECTORY_END}),
    [](const ::testing::TestParamInfo<InTheWay> &c) { return std::string(c.param.name); });

TEST(VELAFSMkdirP, Failures) {
    EXPECT_TRUE(testsupport::RunInPrivateRoot({"ro", "tmp"}, [] {
        ASSERT_EQ(::mount("ro", "/ro", "tmpfs", MS_RDONLY, nullptr), 0);
        const char *path = "/ro/a/b";
        const char *stop = nullptr;
        errno = 0;
        EXPECT_EQ(VELAFSMkdirP(path, &stop, 0, -1, -1, 0755), -1);
        EXPECT_EQ(errno, EROFS);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_MKDIR);
        // Offset 5 is the end of "/ro/a", the first directory that could not be made.
        EXPECT_EQ(stop - path, 5);

        EXPECT_EQ(VELAFSMkdirP(nullptr, nullptr, 0, -1, -1, 0755), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
        VLIBCErrorSet(0, nullptr, 0);
        // An empty path is rejected like a null one.
        EXPECT_EQ(VELAFSMkdirP("", nullptr, 0, -1, -1, 0755), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_BAD_PARAMETER);
        // A dangling link is no directory and cannot be made into one.
        ASSERT_EQ(::symlink("/tmp/none", "/tmp/link"), 0);
        // The walk fails when it reaches the dangling link and cannot make a directory there.
        EXPECT_EQ(VELAFSMkdirP("/tmp/link/x", nullptr, 0, -1, -1, 0755), -1);
        EXPECT_EQ(VLIBCErrorCode(), VLIBC_ERR_MKDIR);
    }));
}

}  // namespace
