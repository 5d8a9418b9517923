#include "tests/support/private_root_tools.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/private_root.h"
#include "vlibc/vlibc_raii.h"

namespace testsupport {

namespace {

// One top-level folder of the host, as the private root gets it.
struct HostDir {
    std::string name;        // "usr"
    std::string link;        // the link's target when the host has a link here
    vlibc::UniqueFd tree{};  // otherwise a detached read-only copy of the host's folder
};

// A bind mount made in the child could not take a path from the parent's namespace; a
// detached copy made here (open_tree) can be attached there (move_mount).
::testing::AssertionResult Prepare(HostDir &dir) {
    const std::string host = "/" + dir.name;
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) {
        return ::testing::AssertionSuccess();  // not on this host
    }
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(host.c_str(), target, sizeof target - 1);
        if (n < 0) {
            return ::testing::AssertionFailure()
                   << "readlink " << host << ": " << std::strerror(errno);
        }
        dir.link.assign(target, static_cast<size_t>(n));
        return ::testing::AssertionSuccess();
    }
    dir.tree.reset(
        ::open_tree(AT_FDCWD, host.c_str(), OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE));
    mount_attr attr{};
    attr.attr_set = MOUNT_ATTR_RDONLY;
    if (!dir.tree || ::mount_setattr(dir.tree.get(), "", AT_EMPTY_PATH | AT_RECURSIVE, &attr,
                                     sizeof attr) != 0) {
        return ::testing::AssertionFailure() << "copy " << host << ": " << std::strerror(errno);
    }
    return ::testing::AssertionSuccess();
}

void Attach(const HostDir &dir) {
    const std::string inside = "/" + dir.name;
    if (!dir.link.empty()) {
        if (::symlink(dir.link.c_str(), inside.c_str()) != 0) {
            throw std::runtime_error("symlink " + inside + ": " + std::strerror(errno));
        }
        return;
    }
    if (!dir.tree) {
        return;
    }
    if ((::mkdir(inside.c_str(), 0755) != 0 && errno != EEXIST) ||
        ::move_mount(dir.tree.get(), "", AT_FDCWD, inside.c_str(), MOVE_MOUNT_F_EMPTY_PATH) != 0) {
        throw std::runtime_error("attach " + inside + ": " + std::strerror(errno));
    }
}

}  // namespace

::testing::AssertionResult RunInPrivateRootWithTools(const std::vector<std::string> &dirs,
                                                     const std::function<void()> &body) {
    // Detached copies go away when these descriptors close, after the child has ended.
    std::vector<HostDir> shared;
    for (const char *name : {"usr", "bin", "lib", "lib64"}) {
        shared.push_back(HostDir{name, {}, {}});
        if (auto prepared = Prepare(shared.back()); !prepared) {
            return prepared;
        }
    }
    return RunInPrivateRoot(dirs, [&shared, &body] {
        for (const HostDir &dir : shared) {
            Attach(dir);
        }
        body();
    });
}

}  // namespace testsupport
