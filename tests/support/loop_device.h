// Filesystem images on loop devices, for tests that need real ext2/ext3/ext4 mounts.
//
// The parent test process makes the image and attaches the device (LoopDevice); the
// private-root child mounts it (MountLoop). The mount vanishes with the child's mount
// namespace and the device is detached when the LoopDevice goes out of scope in the
// parent, also when the child failed or died.
#pragma once

#include <string>

#include <sys/types.h>

namespace testsupport {

// Creates a zero-filled file of `mib` MiB at `path` and runs `mkfs` (a program path such
// as "/sbin/mkfs.ext4") on it. Throws std::runtime_error on failure.
void MakeFsImage(const std::string &path, const char *mkfs, int mib);

class LoopDevice {
  public:
    // Attaches `image` to a free loop device. Throws std::runtime_error on failure.
    explicit LoopDevice(const std::string &image);
    LoopDevice(const LoopDevice &) = delete;
    LoopDevice &operator=(const LoopDevice &) = delete;
    ~LoopDevice();

    dev_t dev() const { return dev_; }
    int number() const { return number_; }

  private:
    int fd_ = -1;
    int number_ = -1;
    dev_t dev_ = 0;
    bool created_ = false;  // the kernel added this device for us
};

// Inside a private root: makes a node for `loop` under "/.loopdev" (its own tmpfs, since
// the private root refuses device nodes), creates `target` and mounts the device there.
// Returns the node's path, which is the device that /proc/mounts shows. Throws on failure.
std::string MountLoop(const LoopDevice &loop, const std::string &target, const char *type,
                      unsigned long flags, const char *data = nullptr);

}  // namespace testsupport
