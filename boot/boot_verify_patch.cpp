/*
 * Checks the manifest in a directory, turning any failure code into a logged -1.
 */
#include "boot/boot_patch.h"
#include "boot/checksum.h"
#include "vlibc/vlibc_log.h"

int VELABootVerifyPatch(const char *dir) {
    if (VELAChecksumVerify(dir) != 0) {
        VLOG_FN(LOG_ERR, "fail to copy checksum file.");
        return -1;
    }
    return 0;
}
