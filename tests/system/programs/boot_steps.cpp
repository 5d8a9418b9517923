// Test-only program: runs the boot media steps of the updater one after another inside the
// simulated appliance, in the working directory (the patch directory), and prints each
// step's answer as "<step>=<result>" for the system tests to judge.
//
//   boot_steps [-v VOLUME] [-g] STEP...
//
// -v sets the target volume (default "/volume1"), -g marks a group update. Steps:
//   mount, umount           VELABootMount, VELABootUmount
//   fmount, fumount         VELAFactoryMount, VELAFactoryUmount
//   init                    VELABootInitPatch on the working table (a copy of the built-in one)
//   table                   prints "row=<part>,<file>,<datalen>,<fneedupdate>" per record
//   backup, restore         UPDTBootBackup, UPDTBootRestore
//   install, install-small  UPDTBootInstall, without and with the small-update flag
//   verify DIR              VELABootVerifyPatch
//   remove NAME             UPDTBootRemoveFile
//   grub                    UPDTGrubUpdate
//   fverify MASK            VELAFactoryVerifyPatch
//   factory                 UPDTFactoryUpdate; also prints "stop=<flag>"
//   special                 UPDTFactorySpecialUpdate
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <unistd.h>

#include "boot/boot_lock.h"
#include "boot/boot_patch.h"
#include "updater/boot_media/boot_media.h"
#include "updater/cli/cli.h"
#include "updater/settings.h"

namespace {

int Usage() {
    std::fprintf(stderr, "usage: boot_steps [-v VOLUME] [-g] STEP...\n");
    return 2;
}

void PrintTable(const PATCHINFO *table) {
    for (int i = 0; i < VELA_BOOT_PATCH_COUNT; ++i) {
        std::printf("row=%s,%s,%lld,%d\n", table[i].part, table[i].file,
                    static_cast<long long>(table[i].datalen), table[i].fneedupdate);
    }
}

}  // namespace

int main(int argc, char **argv) {
    UPDTRunSettings &s = g_runSettings;
    UPDTSettingsDefaults(s);
    if (!::getcwd(s.patchDir, sizeof s.patchDir)) {
        return 2;
    }
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view opt(argv[i]);
        if (opt == "-v" && i + 1 < argc) {
            std::snprintf(s.targetVolume, sizeof s.targetVolume, "%s", argv[++i]);
        } else if (opt == "-g") {
            s.groupUpdate = true;
        } else {
            break;
        }
    }
    if (i == argc) {
        return Usage();
    }

    PATCHINFO table[VELA_BOOT_PATCH_COUNT];
    std::copy(std::begin(VELA_BOOT_PATCH_TABLE), std::end(VELA_BOOT_PATCH_TABLE), table);

    for (; i < argc; ++i) {
        const std::string_view step(argv[i]);
        const char *arg = i + 1 < argc ? argv[i + 1] : nullptr;
        int result;
        if (step == "mount") {
            result = VELABootMount();
        } else if (step == "umount") {
            result = VELABootUmount();
        } else if (step == "fmount") {
            result = VELAFactoryMount();
        } else if (step == "fumount") {
            result = VELAFactoryUmount();
        } else if (step == "init") {
            result = VELABootInitPatch(table, VELA_BOOT_PATCH_COUNT);
        } else if (step == "table") {
            PrintTable(table);
            continue;
        } else if (step == "backup") {
            result = UPDTBootBackup(table, VELA_BOOT_PATCH_COUNT);
        } else if (step == "install" || step == "install-small") {
            result = UPDTBootInstall(table, VELA_BOOT_PATCH_COUNT, step == "install-small");
        } else if (step == "restore") {
            result = UPDTBootRestore(table, VELA_BOOT_PATCH_COUNT);
        } else if (step == "verify" && arg) {
            result = VELABootVerifyPatch(arg);
            ++i;
        } else if (step == "remove" && arg) {
            result = UPDTBootRemoveFile(arg);
            ++i;
        } else if (step == "grub") {
            result = UPDTGrubUpdate();
        } else if (step == "fverify" && arg) {
            result = VELAFactoryVerifyPatch(std::atoi(arg));
            ++i;
        } else if (step == "factory") {
            int stop = -1;
            result = UPDTFactoryUpdate(&stop);
            std::printf("stop=%d\n", stop);
        } else if (step == "special") {
            result = UPDTFactorySpecialUpdate();
        } else {
            return Usage();
        }
        std::printf("%.*s=%d\n", static_cast<int>(step.size()), step.data(), result);
        std::fflush(stdout);
    }
    return 0;
}
