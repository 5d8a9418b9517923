// After a failed run on build 7135: the "kos-upgrade" reason removed from package services.
#include <cstring>

#include "service/service.h"
#include "updater/run/run.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"

namespace {

constexpr char kSystemVersion[] = "/etc.defaults/VERSION";
// The only build whose failed update leaves package services held back for an upgrade.
constexpr char kResetBuild[] = "7135";
constexpr char kUpgradeReason[] = "kos-upgrade";
constexpr int kListSize = 1024;

// Takes the upgrade reason out of one package service's `custom` item.
void ResetService(const char *service, vlibc::ListHolder &custom) {
    VLIBCListReset(custom.get());
    if (ServiceCfgConfigInfoGet(service, SERVICE_CFG_INFO_CUSTOM, custom.addr()) != 0) {
        VLOG_ERR("Failed to get info of %s " VLIBC_ERR_FMT, service, VLIBC_ERR_ARGS);
        return;
    }
    const int index = VLIBCListFind(custom.get(), kUpgradeReason);
    if (index < 0) {
        return;
    }
    if (!VLIBCListRemove(custom.get(), index) ||
        ServiceCfgConfigInfoSet(service, SERVICE_CFG_INFO_CUSTOM, custom.get()) != 0) {
        VLOG_ERR("Failed to reset %s " VLIBC_ERR_FMT, service, VLIBC_ERR_ARGS);
    }
}

}  // namespace

void UPDTPackageServicesReset() {
    char build[16] = {};
    if (VLIBCFileGetKeyValue(kSystemVersion, "buildnumber", build, sizeof build, 0) <= 0) {
        VLOG_ERR("Failed to get build number " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return;
    }
    if (std::strcmp(build, kResetBuild) != 0) {
        VLOG_ERR("No need to reset reason for v.%s ", build);
        return;
    }
    VLOG_ERR("Start reset reason for v.%s ", build);
    vlibc::ListHolder services(kListSize);
    vlibc::ListHolder custom(kListSize);
    if (!services || !custom) {
        VLOG_ERR("Failed to alloc list " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return;
    }
    // Services listed before a failure are still reset.
    if (ServiceEnum(services.addr()) != 0) {
        VLOG_ERR("Failed to enum service " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    }
    for (int i = 0; i < services.get()->count; ++i) {
        const char *service = VLIBCListGet(services.get(), i);
        if (service && ServiceIsPackage(service)) {
            ResetService(service, custom);
        }
    }
}
