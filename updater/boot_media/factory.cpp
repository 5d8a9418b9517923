// The boot loader update on the factory partition with its verification, tried up to five times.
#include <syslog.h>

#include "boot/boot_lock.h"
#include "boot/boot_patch.h"
#include "updater/boot_media/boot_media.h"
#include "updater/result.h"
#include "updater/settings.h"
#include "vlibc/vlibc_log.h"

namespace {
constexpr int kAttempts = 5;
}  // namespace

int UPDTFactoryUpdate(int *stop) {
    if (!stop) {
        VLOG_ERR("Error parameter");
        return UPDT_ERR_BOOT_MEDIA;
    }
    *stop = 0;
    int result = 0;
    // Once a rewrite failed its verification, the partition already carries the new
    // version file: the next attempts must rewrite again rather than find nothing to do.
    bool rewriteAlways = false;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        result = UPDTGrubUpdateAlways(rewriteAlways);
        if (result == 0) {
            return 0;
        }
        if (result < 0) {
            VLOG(LOG_INFO, "failed to update factory partition, retry %d", attempt);
            continue;
        }
        if (VELAFactoryMount() != 0) {
            VLOG_ERR("Failed to mount factory partition");
            result = UPDT_ERR_BOOT_MEDIA;
            continue;
        }
        const int verified = VELAFactoryVerifyPatch(result);
        // The rewrite writes the version file only after its own check: when that check
        // failed but this one passes, the record of the finished rewrite is written now.
        const int committed = verified == 0 ? UPDTGrubVersionCommit() : 0;
        if (VELAFactoryUmount() != 0) {
            // A partition left mounted is not done with, however well it verified.
            VLOG_ERR("Failed to unmount factory partition");
            result = UPDT_ERR_BOOT_MEDIA;
            continue;
        }
        if (verified == 0 && committed == 0) {
            return 0;
        }
        if (verified == 0) {
            VLOG(LOG_INFO, "failed to update factory partition, retry %d", attempt);
            result = -1;
            continue;
        }
        VLOG_ERR("failed to verify images, retry %d", attempt);
        if (g_runSettings.groupUpdate) {
            *stop = 1;
            return UPDT_ERR_BOOT_MEDIA;
        }
        result = UPDT_ERR_BOOT_MEDIA;
        rewriteAlways = true;
    }
    return result;
}
