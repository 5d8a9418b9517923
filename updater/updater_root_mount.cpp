#include <cerrno>
#include <cstring>

#include "updater/updater.h"
#include "updater/updater_analyse.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"
#include "volume/volume.h"

// Device and mount point go to the programs as separate arguments, never through a shell.

int UPDTMountRootPartition(const char *device) {
    if (!device) {
        VLOG_ERR("bad parameters");
        return -1;
    }
    errno = 0;
    int status = VLIBCProcExecv("/bin/mkdir", VLIBC_FORK_NULL_STDIO, {"-p", UPDT_ROOT_MOUNT_POINT});
    if (status != 0 && errno != EEXIST) {
        VLOG_ERR("fail to make directory :%s", UPDT_ROOT_MOUNT_POINT);
        return status;
    }

    FS_INFO *raw = nullptr;
    const int mounted = FSInfoGet(UPDT_ROOT_MOUNT_POINT, &raw);
    const volume::UniqueFSInfo info(raw);
    if (mounted > 0 && info && std::strcmp(info->device, device) == 0) {
        VLOG_ERR("already mounted. dev=%s, path=%s", device, UPDT_ROOT_MOUNT_POINT);
        return 0;
    }

    status = VLIBCProcExecv("/bin/mount", 0, {device, UPDT_ROOT_MOUNT_POINT});
    if (status != 0) {
        VLOG_ERR("mount root partition failed. devPath=%s, path=%s", device, UPDT_ROOT_MOUNT_POINT);
        return status;
    }
    return 0;
}

int UPDTUmount(const char *path) {
    if (!path) {
        VLOG_ERR("bad parameters");
        return -1;
    }
    // In the installer's ramdisk the unmount is forced; on a running system whatever is
    // mounted below the path goes with it.
    const char *option = g_runSettings.networkInstall ? "-f" : "-R";
    return VLIBCProcExecv("/bin/umount", 0, {option, path});
}
