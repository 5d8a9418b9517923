/*
 * Fills in each patch record's update flag and size. A file found in the patch directory is marked
 * for update and sized from its own status. A file the patch lacks keeps what the boot partition
 * holds, sized from there, or 0 when that is absent too. The walk stops at the first status that
 * cannot be read or the first required file that is missing.
 */
#include <cstring>
#include <cerrno>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "boot/boot_lock.h"
#include "boot/boot_patch.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_file.h"

namespace {

// Counts allocated space, not length: st_blocks is in 512-byte units, so 8 blocks give 4096 bytes.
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
        const VLIBCLook inPatch = VLIBCFileLook(rec.file, VLIBCLookLinks::Follow);
        if (inPatch.result == VLIBCLookResult::Error) {
            // It may be in the patch: installing without it, or with it, is a guess.
            VLOG_ERR("Failed to stat file %s [%s]", rec.file, std::strerror(inPatch.error));
            return -1;
        }
        if (inPatch.result == VLIBCLookResult::Missing) {
            // Cleared before the required check, so a record that fails still reads as not
            // updated.
            rec.fneedupdate = 0;
            if (rec.frequired == 1) {
                VLOG_ERR("Lake of %s for upgrade", rec.file);
                return -1;
            }
            // Not in the patch: what the boot partition already holds stays there.
            const std::string onBoot = std::string(VELA_BOOT_MOUNT_POINT) + "/" + rec.file;
            const VLIBCLook look = VLIBCFileLook(onBoot.c_str(), VLIBCLookLinks::Follow);
            if (look.result == VLIBCLookResult::Error) {
                VLOG_ERR("Failed to stat file %s", onBoot.c_str());
                return -1;
            }
            rec.datalen = look.result == VLIBCLookResult::Present ? AllocatedBytes(look.st) : 0;
            continue;
        }
        rec.fneedupdate = 1;
        rec.datalen = AllocatedBytes(inPatch.st);
    }
    return 0;
}
