// The -d job: may the system on the root partition take the patch in the given directory?
#include "disk/disk.h"
#include "updater/checks/gate.h"
#include "updater/jobs.h"
#include "updater/result.h"
#include "updater/root_mount.h"
#include "updater/settings.h"
#include "updater/version_record.h"
#include "vlibc/vlibc_log.h"

namespace {

constexpr int kDevicePathSize = 32;

// The patch described in the -d directory against the system on the mounted root
// partition. 0 also when the partition holds no readable system.
int CompareWithSystemOnDisk(const char *patchDir) {
    VersionRecord onDisk{};
    int err = 0;
    if (GetSysVersionInfo(UPDT_ROOT_MOUNT_POINT, &onDisk, &err) != 0) {
        return 0;
    }
    PatchVersionRecord patch{};
    if (GetPatchVersionInfo(patchDir, &patch, &err) != 0) {
        return err;
    }
    if (UPDTCheckUpgradePath(&onDisk, &patch, 1, 1, &err) != 0) {
        return err;
    }
    return 0;
}

}  // namespace

int UPDTDiskCheck(UPDTRunSettings &s) {
    char device[kDevicePathSize] = {};
    VELADiskSysDevicePathGet(device, sizeof device);
    int result = 0;
    if (UPDTMountRootPartition(device) != 0) {
        VLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        result = UPDT_ERR_MOUNT_ROOT;
    } else {
        result = CompareWithSystemOnDisk(s.targetVolume);
    }
    if (UPDTUmount(UPDT_ROOT_MOUNT_POINT) != 0 && result == 0) {
        result = UPDT_ERR_MOUNT_ROOT;
    }
    return result;
}
