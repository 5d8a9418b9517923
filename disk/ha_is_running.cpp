#include "disk/disk.h"
#include "vlibc/vlibc_conf.h"
#include "vlibc/vlibc_file.h"

int VELAHAIsRunning() {
    if (VLIBCFileIsRegular(VELA_HA_RUNNING_MARKER)) {
        return 1;
    }
    if (VLIBCFileIsRegular(VELA_HA_NOT_RUNNING_MARKER)) {
        return 0;
    }
    if (VLIBCFileCheckKeyValue(VLIBC_PLATFORM_DEFAULTS, "support_ha", "yes", 0) == 1 &&
        VLIBCFileCheckKeyValue(VELA_LOCAL_CONF, "runha", "yes", 0) == 1) {
        return 1;
    }
    // Later calls, in this process and others, answer from the marker until it is removed.
    VLIBCFileTouch(VELA_HA_NOT_RUNNING_MARKER);
    return 0;
}
