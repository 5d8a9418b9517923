#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include "boot/boot_lock.h"
#include "vlibc/vlibc_proc.h"
#include "vlibc/vlibc_raii.h"

namespace {

constexpr char kSourceName[] = "boot/boot_fs_check.cpp";
#define CHECK_LOG(fmt, ...) \
    ::syslog(LOG_ERR, "%s(%d): " fmt, kSourceName, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

// The ext2 superblock starts 1024 bytes into the device; its magic number is at byte 56.
constexpr off_t kExt2MagicOffset = 1024 + 56;
constexpr uint16_t kExt2Magic = 0xEF53;

// e2fsck's exit status: bit 0 errors corrected, bit 1 a reboot advised (only for a mounted
// root, never here); every higher bit means the filesystem is not known to be sound.
constexpr int kE2fsckFixed = 1;
constexpr int kE2fsckReboot = 2;

enum class Kind { kExt2, kOther, kMissing, kUnreadable };

Kind DeviceKind(const char *device, int *err) {
    vlibc::UniqueFd fd(::open(device, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        *err = errno;
        return *err == ENOENT ? Kind::kMissing : Kind::kUnreadable;
    }
    unsigned char magic[2] = {};
    ssize_t got;
    do {
        got = ::pread(fd.get(), magic, sizeof magic, kExt2MagicOffset);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        *err = errno;
        return Kind::kUnreadable;
    }
    // A device too short for a superblock is no ext2; the mount says what it is.
    if (got != static_cast<ssize_t>(sizeof magic)) {
        return Kind::kOther;
    }
    const uint16_t value = static_cast<uint16_t>(magic[0] | (magic[1] << 8));
    return value == kExt2Magic ? Kind::kExt2 : Kind::kOther;
}

}  // namespace

int VELABootFsCheck(const char *device) {
    if (!device) {
        return -1;
    }
    int err = 0;
    switch (DeviceKind(device, &err)) {
        case Kind::kExt2:
            break;
        case Kind::kOther:
        case Kind::kMissing:
            // Nothing to check here; the mount reports what it finds.
            return 0;
        case Kind::kUnreadable:
            CHECK_LOG("failed to read the superblock of %s (errno:%d)", device, err);
            return -1;
    }
    // A power cut while the device was mounted leaves it marked unclean, and -p then checks
    // it in full; a clean one costs a read of the superblock.
    // Its report goes to standard error with its complaints; standard output stays the
    // caller's.
    const int status = VLIBCProcExecv(VELA_BOOT_FSCK, 0, {"-p", device}, STDERR_FILENO);
    if (status < 0) {
        CHECK_LOG("failed to run %s -p %s", VELA_BOOT_FSCK, device);
        return -1;
    }
    // 4 (errors left: -p will not decide) and above, 255 when it could not be started.
    if ((status & ~(kE2fsckFixed | kE2fsckReboot)) != 0) {
        CHECK_LOG("%s -p %s exited %d; the device is not mounted unchecked", VELA_BOOT_FSCK, device,
                  status);
        return -1;
    }
    if (status != 0) {
        CHECK_LOG("%s had errors that %s -p corrected (exit %d)", device, VELA_BOOT_FSCK, status);
    }
    return 0;
}
