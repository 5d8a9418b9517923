// Removing one stale file from the boot partition, which it mounts and unmounts around the removal.
#include <cstring>
#include <new>
#include <string>

#include <sys/stat.h>

#include "boot/boot_lock.h"
#include "updater/boot_media/boot_media.h"
#include "updater/exec/exec.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_file.h"

namespace {

int RemoveMounted(const char *name) {
    const std::string path = std::string(VELA_BOOT_MOUNT_POINT) + "/" + name;
    const VLIBCLook look = VLIBCFileLook(path.c_str(), VLIBCLookLinks::NoFollow);
    if (look.result == VLIBCLookResult::Missing) {
        return 0;
    }
    if (look.result == VLIBCLookResult::Error) {
        // It may be there: its removal is not known to be done.
        VLOG_ERR("Failed to remove file:%s, Err[%s]", path.c_str(), std::strerror(look.error));
        return 1;
    }
    const int status = UPDTRunStatus("/bin/rm", {"-f", "--", path});
    if (status != 0) {
        VLOG_ERR("Failed to remove file:%s, Err[%d]", path.c_str(), status);
    }
    return status;
}

}  // namespace

int UPDTBootRemoveFile(const char *name) {
    if (!name || !*name) {
        return -1;
    }
    if (VELABootMount() != 0) {
        VLOG_ERR("Failed to mount boot partition");
        return -1;
    }
    int result;
    try {
        result = RemoveMounted(name);
    } catch (const std::bad_alloc &) {
        VLOG_ERR("Failed to remove file:%s, out of memory", name);
        result = 255;
    }
    if (VELABootUmount() != 0) {
        VLOG_ERR("Failed to unmount boot partition");
        return result != 0 ? result : -1;
    }
    return result;
}
