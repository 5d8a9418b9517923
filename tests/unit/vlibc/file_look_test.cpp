/*
 * Tests VLIBCFileLook, which examines a path with or without following links and returns a result,
 * an errno and the stat. Compile-time checks make sure the result can only be compared by name,
 * never used as a number or truth value. The runtime cases show that only ENOENT counts as
 * Missing, while other failures such as ENOTDIR or ELOOP are Error.
 */
#include <cerrno>
#include <fstream>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "vlibc/vlibc_file.h"

namespace {

// The answer can only be named, never tested as a number or a truth value.
template <typename T>
concept ComparableWithZero = requires(T t) {
    // Holds when a value of T can be compared with the literal 0.
    t == 0;
};
// Neither the result nor the whole look converts to bool or int, so code like 'if (look)' or
// 'result == 0' does not compile.
static_assert(!std::is_convertible_v<VLIBCLookResult, bool>);
static_assert(!std::is_convertible_v<VLIBCLookResult, int>);
static_assert(!std::is_convertible_v<VLIBCLook, bool>);
static_assert(!std::is_convertible_v<VLIBCLook, int>);
static_assert(!ComparableWithZero<VLIBCLookResult>);
static_assert(!ComparableWithZero<VLIBCLook>);

struct Case {
    const char *name;
    std::string path;  // below the test directory
    VLIBCLookLinks links;
    VLIBCLookResult want;
    int error;    // want Error: its errno
    mode_t type;  // want Present: S_IFMT of the stat
};

TEST(FileLook, OnlyEnoentIsMissing) {
    testsupport::TempDir dir;
    const std::string top = dir.path();
    std::ofstream(top + "/file") << "x";
    ASSERT_EQ(::mkdir((top + "/dir").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("nowhere", (top + "/dangling").c_str()), 0);
    // A link naming itself never resolves, so following it gives ELOOP.
    ASSERT_EQ(::symlink("loop", (top + "/loop").c_str()), 0);
    const Case cases[] = {
        {"file", "/file", VLIBCLookLinks::Follow, VLIBCLookResult::Present, 0, S_IFREG},
        {"directory", "/dir", VLIBCLookLinks::NoFollow, VLIBCLookResult::Present, 0, S_IFDIR},
        {"nothing", "/none", VLIBCLookLinks::Follow, VLIBCLookResult::Missing, ENOENT, 0},
        {"dangling link followed", "/dangling", VLIBCLookLinks::Follow, VLIBCLookResult::Missing,
         ENOENT, 0},
        {"dangling link itself", "/dangling", VLIBCLookLinks::NoFollow, VLIBCLookResult::Present, 0,
         S_IFLNK},
        // A path that cannot be resolved is not a missing file.
        {"through a file", "/file/x", VLIBCLookLinks::Follow, VLIBCLookResult::Error, ENOTDIR, 0},
        {"link loop", "/loop", VLIBCLookLinks::Follow, VLIBCLookResult::Error, ELOOP, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const VLIBCLook look = VLIBCFileLook((top + c.path).c_str(), c.links);
        EXPECT_EQ(look.result, c.want);
        EXPECT_EQ(look.error, c.error);
        // For Missing and Error the expected type is 0, so the returned stat's type bits must be
        // empty.
        EXPECT_EQ(look.st.st_mode & S_IFMT, c.type);
    }
}

// A null path is reported as Error with EINVAL, never as Missing.
TEST(FileLook, NoPathIsAnError) {
    const VLIBCLook look = VLIBCFileLook(nullptr, VLIBCLookLinks::Follow);
    EXPECT_EQ(look.result, VLIBCLookResult::Error);
    EXPECT_EQ(look.error, EINVAL);
}

}  // namespace
