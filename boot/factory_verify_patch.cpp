/*
 * Checks the boot partition's checksum manifests for the parts chosen by the mask: bit 1 selects
 * the loader directory, and any value from 2 up selects the whole mount point. For example, 3
 * checks both and 2 checks only the mount point. Returns 0, or -1 at the first failure.
 */
#include <string>

#include "boot/boot_lock.h"
#include "boot/boot_patch.h"
#include "boot/checksum.h"
#include "vlibc/vlibc_log.h"

int VELAFactoryVerifyPatch(int mask) {
    if (mask == 0) {
        VLOG_FN(LOG_ERR, "invalid parameters.");
        return -1;
    }
    if (mask & 1) {
        const std::string grubDir = std::string(VELA_BOOT_MOUNT_POINT) + "/" + VELA_GRUB_DIR;
        // The manifest must list the loader: one that lost its line proves nothing.
        const std::string manifest = grubDir + VELA_CHECKSUM_FILE;
        if (VELAChecksumEntryFind(manifest.c_str(), "stage2", nullptr) != 1 ||
            VELAChecksumVerify(grubDir.c_str()) != 0) {
            VLOG_FN(LOG_ERR, "fail to verify checksum.");
            return -1;
        }
    }
    if (mask >= 2 && VELAChecksumVerify(VELA_BOOT_MOUNT_POINT) != 0) {
        VLOG_FN(LOG_ERR, "fail to verify checksum.");
        return -1;
    }
    return 0;
}
