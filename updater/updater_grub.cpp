#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "boot/boot_lock.h"
#include "boot/checksum.h"
#include "disk/disk.h"
#include "updater/updater_boot.h"
#include "updater/updater_execute.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"

namespace {

constexpr char kSysVersionFile[] = "/etc.defaults/VERSION";
constexpr char kGrubVersionKey[] = "GRUB_VERSION";
constexpr char kStage2[] = "stage2";
constexpr char kOldModelLoader[] = "grub.oldmodel";
constexpr char kGrubConf[] = "grub.conf";
constexpr int kLowestBuild = 5634;
constexpr int kLowestBuildOldModel = 7173;
// An installed version that cannot be read never asks for a rewrite; a new one that cannot
// be read never offers one.
constexpr int kUnknownOldVersion = 9999;
constexpr int kUnknownNewVersion = -1;
// Without "stage2" in the patch no loader version can make a rewrite: only the build can.
constexpr int kVersionWithoutStage2 = 5634;

bool Exists(const char *path) {
    struct stat st {};
    return ::lstat(path, &st) == 0;
}

// The two models that boot the old loader build, shipped in the patch as "grub.oldmodel".
bool IsOldModel(const char *model) {
    return std::strcmp(model, "HX210+") == 0 || std::strcmp(model, "HX420rx+") == 0;
}

// GRUB_VERSION of `path`: 1 to 99, or `invalid` when it cannot be read or is out of range.
// `readFailed` tells which.
int ReadGrubVersion(const char *path, int invalid, bool &readFailed) {
    char value[32] = {};
    readFailed = VLIBCFileGetKeyValue(path, kGrubVersionKey, value, sizeof value, 0) <= 0;
    if (readFailed) {
        return invalid;
    }
    const long v = std::strtol(value, nullptr, 10);
    return v >= 1 && v <= 99 ? static_cast<int>(v) : invalid;
}

// Bits 8 to 15 of a replacement's result, as its failures are reported.
int ErrorByte(int ret) {
    return (ret >> 8) & 0xFF;
}

// With the factory partition mounted: puts the new loader, its manifest line and the edited
// configuration into the boot loader directory. 1, or -1.
int Rewrite(const char *newFile, bool oldModel) {
    const std::string top = VELA_BOOT_MOUNT_POINT;
    const std::string grubDir = top + "/" + VELA_GRUB_DIR;

    int status = VELAChecksumExtract(newFile, VELA_CHECKSUM_FILE, UPDT_GRUB_MANIFEST_TMP,
                                     VELA_CKSUM_EXTRACT_REPLACE);
    if (status != 0) {
        VLOG_ERR("Failed to get checksum, Error[%d]", status);
        return -1;
    }
    if (oldModel) {
        // The loader is installed as "stage2": so must its manifest line name it.
        const int ret = VLIBCFileReplaceSubStr(UPDT_GRUB_MANIFEST_TMP, kOldModelLoader, kStage2);
        if (ret < 0) {
            VLOG_ERR("Failed to get checksum at replace step, Error[%d]", ErrorByte(ret));
            return -1;
        }
    }
    UPDTRunStatus("/bin/mkdir", {"-p", "--", grubDir});

    const std::string target = oldModel ? grubDir + kStage2 : grubDir;
    status = UPDTRunStatus("/bin/cp", {"-af", "--", newFile, target});
    if (status != 0) {
        VLOG_ERR("Failed to update GRUB, Error[%d]", status);
        return -1;
    }
    const std::string conf = grubDir + kGrubConf;
    const int ret = VLIBCFileReplaceSubStr(conf.c_str(), "unit=1", "unit=0");
    if (ret < 0) {
        VLOG_ERR("Failed to update GRUB config, Error[%d]", ErrorByte(ret));
        return -1;
    }
    status = UPDTRunStatus("/bin/cp",
                           {"-af", "--", UPDT_GRUB_MANIFEST_TMP, grubDir + VELA_CHECKSUM_FILE});
    if (status != 0) {
        VLOG_ERR("Failed to update checksum, Error[%d]", status);
        return -1;
    }
    UPDTRunStatus("/bin/cp", {"-f", "--", UPDT_GRUB_VER_FILE, top + "/" + UPDT_GRUB_VER_FILE});
    return 1;
}

// The version of the boot loader on the factory partition. A partition without a version
// file gets the patch's first, so that only the build number can then ask for a rewrite.
int InstalledGrubVersion() {
    const std::string path = std::string(VELA_BOOT_MOUNT_POINT) + "/" + UPDT_GRUB_VER_FILE;
    if (VELAFactoryMount() != 0) {
        VLOG_ERR("Failed to mount factory partition");
        return kUnknownOldVersion;
    }
    int version = kUnknownOldVersion;
    bool readable = true;
    if (!Exists(path.c_str())) {
        VLOG_ERR("GRUB version file %s does not exist", path.c_str());
        if (!Exists(UPDT_GRUB_VER_FILE)) {
            VLOG_ERR("new GRUB version file does not exist");
            readable = false;
        } else {
            try {
                UPDTRunStatus("/bin/cp", {"-af", "--", UPDT_GRUB_VER_FILE, path});
            } catch (const std::bad_alloc &) {
                readable = false;
            }
        }
    }
    if (readable) {
        bool readFailed = false;
        version = ReadGrubVersion(path.c_str(), kUnknownOldVersion, readFailed);
        if (readFailed) {
            VLOG_ERR("Failed to get old GRUB version");
        }
    }
    VELAFactoryUmount();
    return version;
}

int GrubUpdate(bool always) {
    const bool haveStage2 = Exists(kStage2);
    int oldVersion = kVersionWithoutStage2;
    if (!haveStage2) {
        VLOG_ERR("GRUB upgrade needed file %s does not exist", kStage2);
    }

    char model[32] = {};
    if (VELAHWVersionGet(model, sizeof model) != 0) {
        VLOG_ERR("Failed to get HW version");
        return 0;
    }
    // The kernel's line may end with a line feed; it is not part of the model name.
    if (const size_t len = std::strlen(model); len > 0 && model[len - 1] == '\n') {
        model[len - 1] = '\0';
    }
    const bool oldModel = IsOldModel(model);
    const int lowestBuild = oldModel ? kLowestBuildOldModel : kLowestBuild;
    const char *newFile = oldModel ? kOldModelLoader : kStage2;

    char build[256] = {};
    if (VLIBCFileGetKeyValue(kSysVersionFile, "buildnumber", build, sizeof build, 0) <= 0) {
        VLOG_ERR("Failed to get build number");
        return 0;
    }
    const long installedBuild = std::strtol(build, nullptr, 10);

    if (haveStage2) {
        oldVersion = InstalledGrubVersion();
    }

    int newVersion = kUnknownNewVersion;
    if (!Exists(UPDT_GRUB_VER_FILE)) {
        VLOG_ERR("GRUB version file does not exist");
    } else {
        bool readFailed = false;
        newVersion = ReadGrubVersion(UPDT_GRUB_VER_FILE, kUnknownNewVersion, readFailed);
        if (readFailed) {
            VLOG_ERR("Failed to get build number");
        }
    }

    if (VELAFactoryMount() != 0) {
        VLOG_ERR("Failed to mount factory partition");
        return -1;
    }
    if (!always && installedBuild >= lowestBuild && newVersion <= oldVersion) {
        VELAFactoryUmount();
        return 0;
    }
    int result;
    try {
        result = Rewrite(newFile, oldModel);
    } catch (const std::bad_alloc &) {
        VLOG_ERR("Failed to update GRUB: out of memory");
        result = -1;
    }
    VELAFactoryUmount();
    return result;
}

}  // namespace

int UPDTGrubUpdateAlways(bool always) {
    try {
        return GrubUpdate(always);
    } catch (const std::bad_alloc &) {
        VLOG_ERR("Failed to update GRUB: out of memory");
        return -1;
    }
}

int UPDTGrubUpdate() {
    return UPDTGrubUpdateAlways(false);
}
