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

[[noreturn]] void Fail(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Runs with the working directory on the host's root, so relative names are the host's
// and absolute names are the private root's.
void ShareFromHost(const char *name) {
    const std::string inside = std::string("/") + name;
    struct stat st {};
    if (::lstat(name, &st) != 0) {
        return;  // not on this host
    }
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        const ssize_t n = ::readlink(name, target, sizeof target - 1);
        if (n < 0) {
            Fail(std::string("readlink ") + name);
        }
        target[n] = '\0';
        if (::symlink(target, inside.c_str()) != 0) {
            Fail("symlink " + inside);
        }
        return;
    }
    if (::mkdir(inside.c_str(), 0755) != 0 && errno != EEXIST) {
        Fail("mkdir " + inside);
    }
    if (::mount(name, inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount(nullptr, inside.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        Fail("bind " + inside);
    }
}

}  // namespace

::testing::AssertionResult RunInPrivateRootWithTools(const std::vector<std::string> &dirs,
                                                     const std::function<void()> &body) {
    // Opened before the child chroots; the child inherits it across fork.
    vlibc::UniqueFd host_root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!host_root) {
        return ::testing::AssertionFailure() << "open /: " << std::strerror(errno);
    }
    const int host = host_root.get();
    return RunInPrivateRoot(dirs, [host, &body] {
        if (::fchdir(host) != 0) {
            Fail("fchdir to the host root");
        }
        for (const char *name : {"usr", "bin", "lib", "lib64"}) {
            ShareFromHost(name);
        }
        if (::chdir("/") != 0) {
            Fail("chdir /");
        }
        body();
    });
}

}  // namespace testsupport
