// Can the system partition take the new system, or is it an old layout that can be grown?
#include <cstdint>
#include <limits>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "disk/disk.h"
#include "updater/checks/capacity.h"
#include "vlibc/vlibc_conf.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"

namespace {

constexpr const char *kRaidSysDevice = "/dev/md0";
constexpr const char *kSysDisk = "/dev/sda";

// Capacity of the RAID system device in KiB, or nothing when it cannot be read.
bool RaidCapacity(uint64_t &kib) {
    const vlibc::UniqueFd fd(::open(kRaidSysDevice, O_RDONLY | O_CLOEXEC));
    if (!fd) {
        VLOG_ERR("Failed to open [%s]", kRaidSysDevice);
        return false;
    }
    uint64_t bytes = 0;
    if (::ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
        VLOG_ERR("Failed to ioctl get size [BLKGETSIZE64]");
        return false;
    }
    kib = bytes >> 10;
    return true;
}

// Capacity of partition 1 of the system disk in KiB; an old layout that can be grown
// counts with the size it will have.
bool PartitionCapacity(uint64_t &kib) {
    uint64_t start = 0;
    uint64_t type = 0;
    const int64_t sectors = VELADiskPartitionInfoGet(1, kSysDisk, &start, &type);
    if (sectors < 0) {
        VLOG_ERR("RCPartitionConfigs(/dev/sda1) failed");
        return false;
    }
    kib = UPDTSysPartitionResizable(sectors) == 1 ? UPDT_RESIZABLE_CAPACITY_KIB
                                                  : static_cast<uint64_t>(sectors / 2);
    return true;
}

}  // namespace

int UPDTSysPartitionResizable(int64_t sectors) {
    uint64_t start = 0;
    uint64_t type = 0;
    if (VELADiskPartitionInfoGet(3, kSysDisk, &start, &type) < 0) {
        VLOG_ERR("RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    if (start <= UPDT_RESIZABLE_P3_AFTER) {
        VLOG_ERR("System Partition is not resizeable. (%llu)",
                 static_cast<unsigned long long>(start));
        return 0;
    }
    return sectors == UPDT_OLD_SYSPART_SECTORS_A || sectors == UPDT_OLD_SYSPART_SECTORS_B ? 1 : 0;
}

int UPDTCheckSysPartitionSize(int64_t required) {
    uint64_t capacity = 0;
    const bool known =
        VLIBCConfIsRaidSupported() ? RaidCapacity(capacity) : PartitionCapacity(capacity);
    if (!known) {
        return 0;
    }
    // A size read from the patch must not wrap around when the margin is added.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const int64_t need =
        required > kMax - UPDT_CAPACITY_MARGIN_KIB ? kMax : required + UPDT_CAPACITY_MARGIN_KIB;
    // A negative size in the patch is nonsense: it never fits.
    if (required < 0 || capacity < static_cast<uint64_t>(need)) {
        VLOG_ERR("System Partition is not sufficient. (%lu < %lld)",
                 static_cast<unsigned long>(capacity), static_cast<long long>(need));
        return 0;
    }
    return 1;
}
