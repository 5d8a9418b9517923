// Test-only program: runs one analysis routine of the updater inside the simulated
// appliance and prints what it answered, for the system tests to judge.
//
//   analyse_probe analyse PATCH_DIR     UPDTAnalyse; "result=N" and the patch record
//   analyse_probe sys-capacity KIB      UPDTCheckSysPartitionSize
//   analyse_probe resizable SECTORS     UPDTSysPartitionResizable
//   analyse_probe package KIB           CheckPackageSize
//   analyse_probe mount DEVICE          UPDTMountRootPartition
//   analyse_probe umount PATH           UPDTUmount
//
// Network-install mode is detected as the updater does it (no "/initrd").
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "updater/checks/capacity.h"
#include "updater/cli/cli.h"
#include "updater/root_mount.h"
#include "updater/run/run.h"
#include "updater/settings.h"
#include "updater/version_record.h"

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: analyse_probe analyse DIR | sys-capacity KIB | resizable SECTORS | "
                 "package KIB | mount DEVICE | umount PATH\n");
    return 2;
}

void PrintPatch(const PatchVersionRecord &p) {
    std::printf("unique=%s\n", p.unique);
    std::printf("productversion=%s\n", p.productversion);
    std::printf("majorversion=%d\n", p.majorversion);
    std::printf("minorversion=%d\n", p.minorversion);
    std::printf("buildnumber=%d\n", p.buildnumber);
    std::printf("extractsize=%lld\n", static_cast<long long>(p.extractsize));
    std::printf("packageextractsize=%lld\n", static_cast<long long>(p.packageextractsize));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        return Usage();
    }
    UPDTSettingsDefaults(g_runSettings);
    UPDTModeDetect(g_runSettings);
    std::printf("network_install=%d\n", g_runSettings.networkInstall ? 1 : 0);

    const std::string_view op(argv[1]);
    const char *arg = argv[2];
    int result = 0;
    if (op == "analyse") {
        std::snprintf(g_runSettings.patchDir, sizeof g_runSettings.patchDir, "%s", arg);
        PatchVersionRecord patch{};
        result = UPDTAnalyse(g_runSettings.networkInstall ? 1 : 0, &patch);
        PrintPatch(patch);
    } else if (op == "sys-capacity") {
        result = UPDTCheckSysPartitionSize(std::strtoll(arg, nullptr, 10));
    } else if (op == "resizable") {
        result = UPDTSysPartitionResizable(std::strtoll(arg, nullptr, 10));
    } else if (op == "package") {
        result = CheckPackageSize(std::strtoll(arg, nullptr, 10));
    } else if (op == "mount") {
        result = UPDTMountRootPartition(arg);
    } else if (op == "umount") {
        result = UPDTUmount(arg);
    } else {
        return Usage();
    }
    std::printf("result=%d\n", result);
    return 0;
}
