// The boot files a patch installs on the boot partition, and the checks that prove what
// landed on the boot media.
#pragma once

#include <cstdint>

// One boot file.
struct PATCHINFO {
    const char *part;     // name on the boot partition, manifest key and backup name
    const char *file;     // name in the patch directory
    int64_t datalen;      // bytes it will occupy on the boot partition (blocks x 512)
    int32_t fneedupdate;  // 1 when the patch carries `file`
    int32_t frequired;    // 1 when the patch must carry it and its backup must succeed
};

inline constexpr int VELA_BOOT_PATCH_COUNT = 8;

// The built-in table. Callers copy it into a working table that init then fills.
// The patch ships the vendor data as "vender"; on the boot partition it is "vendor".
inline constexpr PATCHINFO VELA_BOOT_PATCH_TABLE[VELA_BOOT_PATCH_COUNT] = {
    {"zImage", "zImage", 0, 0, 1},     {"rd.gz", "rd.gz", 0, 0, 1},
    {"vendor", "vender", 0, 0, 0},     {"grub_cksum.vela", "grub_cksum.vela", 0, 0, 1},
    {"hda1.tgz", "hda1.tgz", 0, 0, 0}, {"updater", "updater", 0, 0, 0},
    {"VERSION", "VERSION", 0, 0, 0},   {"checksum.vela", "checksum.vela", 0, 0, 0},
};

// The boot loader directory on the factory partition, below the mount point.
inline constexpr char VELA_GRUB_DIR[] = "boot/grub/";

// Fills `fneedupdate` and `datalen` of each record from the patch directory (the working
// directory) and, for files the patch lacks, from the mounted boot partition. 0, or -1 at
// the first problem (a required file missing, a status that cannot be read).
int VELABootInitPatch(PATCHINFO *table, int count);

// Verifies the manifest in `dir`. 0, or -1 (logged).
int VELABootVerifyPatch(const char *dir);

// Verifies the mounted factory partition: bit 0 of `mask` the manifest of the boot loader
// directory, a mask of 2 or more also the manifest at the top. 0, or -1 (logged).
int VELAFactoryVerifyPatch(int mask);
