// Copying the system patch files to the root partition as its recovery patch.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "boot/checksum.h"
#include "disk/disk.h"
#include "lib/system/system.h"
#include "updater/exec/exec.h"
#include "updater/root_mount.h"
#include "updater/staging/staging.h"
#include "vlibc/vlibc_conf.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"
#include "vlibc/vlibc_raii.h"

namespace {

// Slots for the system patch file names: 2048 bytes of 64-byte names.
constexpr size_t kNameSlots = 2048 / VELA_PATCH_NAME_SLOT;
// Children of the copies: no terminal, own session, clean environment, normal priority.
constexpr int kCopyFlags = VLIBC_FORK_NULL_STDIO | VLIBC_FORK_RELEASE_LOCKS | VLIBC_FORK_CLEAN_ENV |
                           VLIBC_FORK_SETSID | VLIBC_FORK_RESET_PRIORITY;

// A root partition whose room cannot be read fails the backup: nothing is known of it.
// A tight one is only worth a line; the copy is tried in any case. False on failure.
bool EstimateSpace(const char (*names)[VELA_PATCH_NAME_SLOT], int count) {
    struct statfs fs {};
    if (::statfs(UPDT_ROOT_MOUNT_POINT, &fs) != 0) {
        VLOG_ERR("failed to statfs %s", UPDT_ROOT_MOUNT_POINT);
        VLOG_ERR("not enough space for backup vela image.");
        return false;
    }
    int64_t left = static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_bsize);
    for (int i = 0; i < count; ++i) {
        const VLIBCLook look = VLIBCFileLook(names[i], VLIBCLookLinks::Follow);
        if (look.result != VLIBCLookResult::Present) {
            VLOG_ERR("can't stat file %s", names[i]);
            break;
        }
        left -= static_cast<int64_t>(look.st.st_blocks) * 512;
    }
    if (left < 0) {
        VLOG_ERR("not enough space.");
    }
    return true;
}

// A fresh scratch list, root's own: whatever stood at the name is gone first.
vlibc::UniqueFd CreateRecoverList() {
    if (::unlink(UPDT_RECOVER_LIST) != 0 && errno != ENOENT) {
        return vlibc::UniqueFd();
    }
    return vlibc::UniqueFd(::open(
        UPDT_RECOVER_LIST, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

// Copies the files and collects their manifest lines. True when every file and every
// line made it: a recovery patch that lacks a file would later verify as complete.
bool CopyFiles(const char (*names)[VELA_PATCH_NAME_SLOT], int count, const std::string &dir) {
    vlibc::UniqueFd list = CreateRecoverList();
    if (!list) {
        VLOG_ERR("failed to get checksum, file(%s), Error[%d]", UPDT_RECOVER_LIST, errno);
        return false;
    }
    for (int i = 0; i < count; ++i) {
        const char *name = names[i];
        if (VLIBCProcExecl("/bin/cp", kCopyFlags, "-f", "--", name, dir.c_str(), nullptr) != 0) {
            VLOG_ERR("fail to backup image files. file(%s), to path(%s)", name, dir.c_str());
            return false;
        }
        const int status =
            UPDTRunStatus("/bin/grep", {"-i", "-e", name, "--", VELA_CHECKSUM_FILE}, list.get());
        if (status != 0) {
            VLOG_ERR("failed to get checksum, file(%s), Error[%d]", name, status);
            return false;
        }
    }
    list.reset();
    const std::string target = dir + "/" + VELA_CHECKSUM_FILE;
    if (VLIBCProcExecl("/bin/cp", kCopyFlags, "-af", "--", UPDT_RECOVER_LIST, target.c_str(),
                       nullptr) != 0) {
        VLOG_ERR("failed to update recover patch checksum");
        return false;
    }
    return true;
}

int Backup() {
    char names[kNameSlots][VELA_PATCH_NAME_SLOT] = {};
    int count = 0;
    if (VELASystemPatchFileGet(".", names, sizeof names, &count) < 0) {
        VLOG_ERR("fail to get system patch file names");
        return -1;
    }
    char device[32] = {};
    VELADiskSysDevicePathGet(device, sizeof device);
    if (UPDTMountRootPartition(device) != 0) {
        VLOG_ERR("fail to mount root partition at %s", UPDT_ROOT_MOUNT_POINT);
        UPDTUmount(UPDT_ROOT_MOUNT_POINT);
        return -1;
    }
    const std::string dir = std::string(UPDT_ROOT_MOUNT_POINT) + UPDT_RECOVER_PATCH_DIR;
    if (!EstimateSpace(names, count)) {
        UPDTUmount(UPDT_ROOT_MOUNT_POINT);
        return -1;
    }

    int status = UPDTRunStatus("/bin/rm", {"-rf", "--", dir});
    if (status != 0) {
        VLOG_ERR("fail to clear vela boot folder (%s). WEXITSTATUS()=%d", dir.c_str(), status);
    }
    // mkdir -p succeeds on an existing directory; our own errno says nothing of the child.
    status = UPDTRunStatus("/bin/mkdir", {"-p", "--", dir});
    if (status != 0) {
        VLOG_ERR("fail to create vela boot folder (%s). WEXITSTATUS()=%d", dir.c_str(), status);
        VLOG_ERR("fail to make vela boot folder (%s).", dir.c_str());
        UPDTUmount(UPDT_ROOT_MOUNT_POINT);
        return -1;
    }

    // An empty list would leave a recovery patch that verifies without a single file.
    const bool copied = count > 0 && CopyFiles(names, count, dir);
    ::unlink(UPDT_RECOVER_LIST);
    // On the device before the partition is let go: a power cut later must not leave a
    // recovery patch that exists only in the log.
    if (!copied || UPDTVolumeSync(dir.c_str()) != 0) {
        VLOG_ERR("fail to back up image to %s", dir.c_str());
        UPDTUmount(UPDT_ROOT_MOUNT_POINT);
        return -1;
    }
    // Success is told only once the root partition is unmounted again.
    if (UPDTUmount(UPDT_ROOT_MOUNT_POINT) != 0) {
        VLOG_ERR("fail to back up image to %s", dir.c_str());
        return -1;
    }
    VLOG_ERR("successfully backup image for System Migration in path (%s).", dir.c_str());
    return 0;
}

}  // namespace

int UPDTSystemMigrationBackup() {
    if (VLIBCConfIsUsbStation() == 1) {
        return 0;
    }
    try {
        return Backup();
    } catch (const std::bad_alloc &) {
        VLOG_ERR("fail to back up image to %s%s", UPDT_ROOT_MOUNT_POINT, UPDT_RECOVER_PATCH_DIR);
        UPDTUmount(UPDT_ROOT_MOUNT_POINT);
        return -1;
    }
}
