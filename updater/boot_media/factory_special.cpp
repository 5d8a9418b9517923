// Copying the ramdisk, kernel and grub.conf to the factory partition when the patch asks for it.
#include <syslog.h>

#include "boot/boot_lock.h"
#include "boot/boot_patch.h"
#include "updater/boot_media/boot_media.h"
#include "updater/result.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"

namespace {

constexpr int kAttempts = 5;
constexpr int kCopyFlags = VLIBC_FORK_NULL_STDIO | VLIBC_FORK_RELEASE_LOCKS | VLIBC_FORK_CLEAN_ENV |
                           VLIBC_FORK_SETSID | VLIBC_FORK_RESET_PRIORITY;  // 0xAB

struct Copy {
    const char *name;
    const char *target;
};

// Targets under the mount point: the kernel and ramdisk at the top, the configuration in
// the boot loader directory.
constexpr char kRamdiskTarget[] = "/tmp/bootmnt/rd.gz";
constexpr char kKernelTarget[] = "/tmp/bootmnt/zImage";
constexpr char kConfTarget[] = "/tmp/bootmnt/boot/grub/grub.conf";
constexpr Copy kCopies[] = {
    {"rd.gz", kRamdiskTarget},
    {"zImage", kKernelTarget},
    {"grub.conf", kConfTarget},
};

// One attempt: 1 when all three files were copied.
bool CopyAll() {
    if (VELAFactoryMount() != 0) {
        VLOG_ERR("Failed to mount factory partition");
        return false;
    }
    bool ok = true;
    for (const Copy &c : kCopies) {
        if (VLIBCProcExecl("/bin/cp", kCopyFlags, "-af", "--", c.name, c.target, nullptr) != 0) {
            VLOG_ERR("Failed to update %s on velaboot1", c.name);
            ok = false;
        }
    }
    if (VELAFactoryUmount() != 0) {
        VLOG_ERR("Failed to unmount factory partition");
        ok = false;
    }
    return ok;
}

}  // namespace

static_assert(kCopyFlags == 0xAB);

int UPDTFactorySpecialUpdate() {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (CopyAll()) {
            return 0;
        }
        VLOG(LOG_INFO, "failed to specially update factory partition, retry %d", attempt);
    }
    VLOG_ERR("fail to specially upgrade factory partition");
    return UPDT_ERR_BOOT_MEDIA;
}
