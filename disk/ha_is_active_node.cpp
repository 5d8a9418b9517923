/*
 * 1 when HA is running and the active-role marker is a regular file, else 0.
 */
#include "disk/disk.h"
#include "vlibc/vlibc_file.h"

int VELAHAIsActiveNode() {
    return VELAHAIsRunning() == 1 && VLIBCFileIsRegular(VELA_HA_ROLE_ACTIVE_MARKER) ? 1 : 0;
}
