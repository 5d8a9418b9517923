// The -a job: verifying the recovery patch that an update left on the root partition.
#include <cstdio>

#include "boot/boot_patch.h"
#include "updater/jobs.h"
#include "updater/settings.h"
#include "vlibc/vlibc_log.h"

int UPDTRecoverCheck(UPDTRunSettings &s) {
    // The recovery patch that an update left on the root partition mounted at s.recoverRoot.
    char dir[sizeof s.recoverRoot + sizeof "/.vela/patch"];
    std::snprintf(dir, sizeof dir, "%s%s", s.recoverRoot, "/.vela/patch");
    if (VELABootVerifyPatch(dir) != 0) {
        VLOG_ERR("fail to verify recover patch at %s", dir);
        return -1;
    }
    return 0;
}
