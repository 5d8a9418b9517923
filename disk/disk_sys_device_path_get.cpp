#include <cstdio>

#include "disk/disk.h"
#include "vlibc/vlibc_conf.h"
#include "vlibc/vlibc_log.h"

namespace {
// The name this probe's parameter message has always carried in the system log.
constexpr const char *kLogSource = "disk/disk_sys_device_path_get.c";
}  // namespace

int VELADiskSysDevicePathGet(char *szDevPath, int size) {
    const bool raid = VLIBCConfIsRaidSupported() != 0;
    // A negative size would turn into a huge buffer length below.
    if (!szDevPath || size <= 0) {
        ::syslog(LOG_ERR, "%s:%d out put szDevPath can not be NULL and path length can't be zero",
                 kLogSource, __LINE__);
        return -1;
    }
    if (raid) {
        std::snprintf(szDevPath, static_cast<size_t>(size), "%s", "/dev/md0");
    } else {
        std::snprintf(szDevPath, static_cast<size_t>(size), "%s/%sa1", "/dev", "sd");
    }
    return 0;
}
