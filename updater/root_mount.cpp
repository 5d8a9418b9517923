// Mounting and unmounting the root partition at "/tmpRoot"; is a path a mount point?
#include <cerrno>
#include <cstring>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "updater/root_mount.h"
#include "updater/settings.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"
#include "volume/volume.h"
#include "vlibc/vlibc_file.h"

namespace {

// A failed unmount is tried this often in all, this many seconds apart.
constexpr int kUmountAttempts = 3;
constexpr unsigned kUmountRetrySeconds = 1;

}  // namespace

// Device and mount point go to the programs as separate arguments, never through a shell.

int UPDTMountRootPartition(const char *device) {
    if (!device) {
        VLOG_ERR("bad parameters");
        return -1;
    }
    // mkdir -p succeeds on an existing directory; our own errno says nothing of the child.
    int status = VLIBCProcExecv("/bin/mkdir", VLIBC_FORK_NULL_STDIO, {"-p", UPDT_ROOT_MOUNT_POINT});
    if (status != 0) {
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
    // mounted below the path goes with it. A failed unmount is tried again a few times while
    // the filesystem it found is still there: a root partition left mounted must not pass
    // for unmounted. The result stays umount's own exit status, which callers tell apart
    // (nothing mounted there is not 0).
    const char *option = g_runSettings.networkInstall ? "-f" : "-R";
    const VLIBCLook first = VLIBCFileLook(path, VLIBCLookLinks::Follow);
    const bool known = first.result == VLIBCLookResult::Present;
    const struct stat &top = first.st;
    for (int attempt = 1;; ++attempt) {
        const int status = VLIBCProcExecv("/bin/umount", 0, {option, path});
        if (status == 0) {
            return 0;
        }
        const int mounted = UPDTIsMountPoint(path);
        // Only the filesystem on top is ours to take away: once it is gone, whatever another
        // program had mounted there before stays.
        const VLIBCLook now = mounted == 1 && known ? VLIBCFileLook(path, VLIBCLookLinks::Follow)
                                                    : VLIBCLook{VLIBCLookResult::Error, {}, 0};
        const bool ours = mounted != 0 &&
                          !(now.result == VLIBCLookResult::Present && now.st.st_dev != top.st_dev);
        if (!ours) {
            return status;
        }
        if (attempt >= kUmountAttempts) {
            VLOG_ERR("fail to umount %s [%d]", path, status);
            return status;
        }
        ::sleep(kUmountRetrySeconds);
    }
}

int UPDTIsMountPoint(const char *path) {
    const VLIBCLook look = VLIBCFileLook(path, VLIBCLookLinks::NoFollow);
    if (look.result == VLIBCLookResult::Missing) {
        return 0;
    }
    if (look.result == VLIBCLookResult::Error) {
        VLOG_ERR("failed to stat %s, err=%s", path, std::strerror(look.error));
        return -1;
    }
    const struct stat &here = look.st;
    if (!S_ISDIR(here.st_mode)) {
        return 0;
    }
    const std::string parentPath = std::string(path) + "/..";
    const VLIBCLook up = VLIBCFileLook(parentPath.c_str(), VLIBCLookLinks::Follow);
    if (up.result != VLIBCLookResult::Present) {
        // A directory that is there has a parent: its look failed whatever it says.
        VLOG_ERR("failed to stat %s, err=%s", parentPath.c_str(), std::strerror(up.error));
        return -1;
    }
    const struct stat &parent = up.st;
    // Another filesystem starts here, or this is the root of its own.
    return here.st_dev != parent.st_dev || here.st_ino == parent.st_ino ? 1 : 0;
}
