#include <cerrno>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "boot/boot_lock.h"
#include "boot/boot_patch.h"
#include "vlibc/vlibc_log.h"

namespace {

int64_t AllocatedBytes(const struct stat &st) {
    return static_cast<int64_t>(st.st_blocks) * 512;
}

}  // namespace

int VELABootInitPatch(PATCHINFO *table, int count) {
    if (!table || count < 0) {
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        PATCHINFO &rec = table[i];
        struct stat st {};
        if (::access(rec.file, F_OK) != 0) {
            rec.fneedupdate = 0;
            if (rec.frequired == 1) {
                VLOG_ERR("Lake of %s for upgrade", rec.file);
                return -1;
            }
            // Not in the patch: what the boot partition already holds stays there.
            const std::string onBoot = std::string(VELA_BOOT_MOUNT_POINT) + "/" + rec.file;
            if (::stat(onBoot.c_str(), &st) == 0) {
                rec.datalen = AllocatedBytes(st);
            } else if (errno == ENOENT) {
                rec.datalen = 0;
            } else {
                VLOG_ERR("Failed to stat file %s", onBoot.c_str());
                return -1;
            }
            continue;
        }
        if (::stat(rec.file, &st) != 0) {
            VLOG_FN(LOG_ERR, "failed to stat file %s", rec.file);
            return -1;
        }
        rec.fneedupdate = 1;
        rec.datalen = AllocatedBytes(st);
    }
    return 0;
}
