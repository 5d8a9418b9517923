// The analysis phase, before anything is written: patch record, room, version gate, model.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "disk/disk.h"
#include "updater/checks/capacity.h"
#include "updater/checks/gate.h"
#include "updater/report/report.h"
#include "updater/result.h"
#include "updater/root_mount.h"
#include "updater/run/run.h"
#include "updater/settings.h"
#include "updater/version_record.h"
#include "vlibc/vlibc_log.h"

namespace {

constexpr const char *kCheckPackageSize = "CheckPackageSize";
constexpr const char *kSysVolumeSentence =
    "System volume is insufficient to extract upgrade patch, please backup all files and "
    "restore to factory default.";
constexpr int kDevicePathSize = 32;
// Only this much of the identity strings is compared.
constexpr size_t kUniqueCompared = 128;

void SetMessage(const char *text) {
    if (UPDTMessageSet(text) < 0) {
        VLOG_ERR("Failed to VLIBCFileSetKeyValue" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    }
}

int PackageCheckEnd(int err) {
    VLOG_ERR("%s, err=%d", kCheckPackageSize, err);
    return err;
}

// Mounts the root partition, applies the gate to the system found there (if any) with a
// reinstall allowed. 0, UPDT_ERR_MOUNT_ROOT, or the gate's error number.
int CheckSystemOnDisk(const PatchVersionRecord &patch) {
    char device[kDevicePathSize] = {};
    VELADiskSysDevicePathGet(device, sizeof device);
    if (UPDTMountRootPartition(device) != 0) {
        VLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        return UPDT_ERR_MOUNT_ROOT;
    }
    VersionRecord onDisk{};
    int readErr = 0;
    if (GetSysVersionInfo(UPDT_ROOT_MOUNT_POINT, &onDisk, &readErr) != 0) {
        // A root partition without a readable system is installed over.
        return 0;
    }
    int err = 0;
    if (UPDTCheckUpgradePath(&onDisk, &patch, 1, 1, &err) != 0) {
        return err;
    }
    return 0;
}

// Steps up to the volume check; the network-install step follows in UPDTAnalyse.
int AnalyseRunningSystem(int networkInstall, PatchVersionRecord &patch) {
    int result = 0;
    if (GetPatchVersionInfo(g_runSettings.patchDir, &patch, &result) != 0) {
        return result;
    }
    if (!UPDTCheckSysPartitionSize(patch.extractsize)) {
        SetMessage(kSysVolumeSentence);
        return UPDT_ERR_CAPACITY;
    }
    VersionRecord running{};
    if (GetSysVersionInfo("/", &running, &result) != 0) {
        return result;
    }
    if (UPDTCheckUpgradePath(&running, &patch, networkInstall, 0, &result) != 0) {
        return result;
    }
    if (std::strncmp(running.unique, patch.unique, kUniqueCompared) != 0) {
        VLOG_ERR("Org Unique = [%s], New Unique=[%s]", running.unique, patch.unique);
        return UPDT_ERR_MODEL;
    }
    if (running.buildnumber <= UPDT_LAST_BUILD_WITH_VOLUME_CHECK &&
        CheckPackageSize(patch.packageextractsize) != 0) {
        return UPDT_ERR_CAPACITY;
    }
    return 0;
}

}  // namespace

int CheckPackageSize(int64_t packageExtractSize) {
    UPDTVolumeRoom room{};
    if (UPDTInternalVolumeRoom(packageExtractSize, room) != 0) {
        return PackageCheckEnd(-1);
    }
    if (room.found) {
        VLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", kCheckPackageSize,
                 room.count, room.external);
        return PackageCheckEnd(0);
    }
    if (room.external == room.count) {
        return PackageCheckEnd(0);
    }
    VLOG_ERR("[%s] Find [%d] internal volume, external volume count= [%d]", kCheckPackageSize,
             room.count, room.external);
    // Clamped so that doubling cannot wrap; a negative size in the patch never fits.
    constexpr int64_t kHalf = std::numeric_limits<int64_t>::max() / 2;
    const int64_t need = 2 * std::clamp(packageExtractSize, -kHalf, kHalf);
    char sentence[160];
    std::snprintf(sentence, sizeof sentence,
                  "Insufficient capacity for update. Please make sure the volume has at least "
                  "%.2f MB available.",
                  static_cast<double>((need >> 10) + 1));
    SetMessage(sentence);
    return PackageCheckEnd(-1);
}

int UPDTAnalyse(int networkInstall, PatchVersionRecord *patch) {
    PatchVersionRecord unused{};
    PatchVersionRecord &record = patch ? *patch : unused;
    record = PatchVersionRecord{};

    int result = AnalyseRunningSystem(networkInstall, record);
    if (!networkInstall) {
        return result;
    }
    if (result == 0) {
        result = CheckSystemOnDisk(record);
    }
    // Whether or not it was mounted: nothing may stay mounted at /tmpRoot, and a root
    // partition that stays mounted fails the analysis like one that cannot be mounted.
    if (UPDTUmount(UPDT_ROOT_MOUNT_POINT) != 0 && result == 0) {
        result = UPDT_ERR_MOUNT_ROOT;
    }
    return result;
}
