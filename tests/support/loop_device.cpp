/*
 * Gives tests mountable block devices backed by image files. MakeFsImage makes a sparse file of
 * the given MiB and formats it by running a mkfs program; LoopDevice binds an image to a free loop
 * device and records its fd, number and device id; MountLoop creates a block node for that id
 * under a private tmpfs and mounts it. Every failure throws std::runtime_error carrying the errno
 * text. The destructor detaches the device and removes it again only when the constructor's own
 * claim added it.
 */
#include "tests/support/loop_device.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>

#include <fcntl.h>
#include <linux/loop.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vlibc/vlibc_raii.h"

namespace testsupport {

namespace {

// Callers set errno themselves when the failure is not a failed system call.
[[noreturn]] void Fail(const std::string &what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

constexpr const char *kNodeDir = "/.loopdev";

// Reads "loopN" names from sysfs; an unreadable directory yields an empty set, so any device found
// later counts as created.
std::set<int> ExistingLoopNumbers() {
    std::set<int> numbers;
    std::error_code ec;
    for (const auto &entry :
         std::filesystem::directory_iterator("/sys/devices/virtual/block", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("loop") && name.size() > 4 &&
            name.find_first_not_of("0123456789", 4) == std::string::npos) {
            numbers.insert(std::stoi(name.substr(4)));
        }
    }
    return numbers;
}

}  // namespace

void MakeFsImage(const std::string &path, const char *mkfs, int mib) {
    {
        vlibc::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        // The size is mib << 20 bytes, e.g. 64 gives 67108864; the inner scope closes the file
        // before mkfs opens it.
        if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(mib) << 20) != 0) {
            Fail("create image " + path);
        }
    }
    char *const argv[] = {const_cast<char *>(mkfs), const_cast<char *>("-q"),
                          const_cast<char *>("-F"), const_cast<char *>(path.c_str()), nullptr};
    pid_t pid = 0;
    if (int rc = ::posix_spawn(&pid, mkfs, nullptr, nullptr, argv, environ); rc != 0) {
        // posix_spawn returns its error instead of setting errno.
        errno = rc;
        Fail(std::string("spawn ") + mkfs);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            Fail("wait for mkfs");
        }
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // Cleared so the message carries no stale error.
        errno = 0;
        Fail(std::string(mkfs) + " " + path + " failed");
    }
}

LoopDevice::LoopDevice(const std::string &image) {
    vlibc::UniqueFd backing(::open(image.c_str(), O_RDWR | O_CLOEXEC));
    vlibc::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    if (!backing || !control) {
        Fail("open " + image + " or /dev/loop-control");
    }
    // Another test may take the same free device between the two calls: try again.
    for (int attempt = 0; attempt < 32; ++attempt) {
        // Taken before LOOP_CTL_GET_FREE so that a device the call adds shows up as new.
        const auto existed = ExistingLoopNumbers();
        const int number = ::ioctl(control.get(), LOOP_CTL_GET_FREE);
        if (number < 0) {
            Fail("LOOP_CTL_GET_FREE");
        }
        // The kernel adds a device (and a host /dev node) when none is free; such a
        // device is removed again at the end so the host keeps the loop devices it had.
        created_ = !existed.contains(number);
        const std::string node = "/dev/loop" + std::to_string(number);
        vlibc::UniqueFd device(::open(node.c_str(), O_RDWR | O_CLOEXEC));
        if (!device) {
            continue;
        }
        loop_config config{};
        config.fd = static_cast<__u32>(backing.get());
        // Should this process die before its destructor runs, the kernel still detaches
        // the device once nothing holds it.
        config.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (::ioctl(device.get(), LOOP_CONFIGURE, &config) == 0) {
            struct stat st {};
            ::fstat(device.get(), &st);
            // st_rdev is kept for the node MountLoop creates; the device fd stays open until the
            // destructor.
            dev_ = st.st_rdev;
            number_ = number;
            fd_ = device.release();
            return;
        }
        // EBUSY means another process bound the device first; any other error is final.
        if (errno != EBUSY) {
            Fail("LOOP_CONFIGURE " + node);
        }
    }
    Fail("no free loop device");
}

LoopDevice::~LoopDevice() {
    if (fd_ < 0) {
        return;
    }
    ::ioctl(fd_, LOOP_CLR_FD);
    ::close(fd_);
    // Devices that existed before the constructor ran are left in place.
    if (!created_) {
        return;
    }
    vlibc::UniqueFd control(::open("/dev/loop-control", O_RDWR | O_CLOEXEC));
    // Autoclear detaches once the last user lets go, which may lag a little behind.
    for (int attempt = 0; control && attempt < 200; ++attempt) {
        // Retries every 10 ms for up to 200 attempts, about 2 s, while the device is busy; success
        // or any other error ends the loop.
        if (::ioctl(control.get(), LOOP_CTL_REMOVE, number_) == 0 || errno != EBUSY) {
            return;
        }
        ::usleep(10000);
    }
}

std::string MountLoop(const LoopDevice &loop, const std::string &target, const char *type,
                      unsigned long flags, const char *data) {
    struct stat st {};
    // The tmpfs is mounted the first time only; later calls reuse it.
    if (::stat(kNodeDir, &st) != 0) {
        if (::mkdir(kNodeDir, 0700) != 0 ||
            ::mount("loopdev", kNodeDir, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0700") != 0) {
            Fail(std::string("set up ") + kNodeDir);
        }
    }
    const std::string node = std::string(kNodeDir) + "/loop" + std::to_string(loop.number());
    // An existing node is reused as it stands.
    if (::stat(node.c_str(), &st) != 0 && ::mknod(node.c_str(), S_IFBLK | 0600, loop.dev()) != 0) {
        Fail("mknod " + node);
    }
    std::error_code ec;
    // Errors are ignored here; a missing target makes the mount fail and throw.
    std::filesystem::create_directories(target, ec);
    if (::mount(node.c_str(), target.c_str(), type, flags, data) != 0) {
        Fail("mount " + node + " on " + target);
    }
    return node;
}

}  // namespace testsupport
