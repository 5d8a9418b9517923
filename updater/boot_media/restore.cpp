// Rolling the boot partition back: saved files put back, replaced files without a backup removed.
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "boot/boot_lock.h"
#include "updater/boot_media/boot_media.h"
#include "updater/exec/exec.h"
#include "updater/settings.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"

namespace {

// A record's file goes back from the backup, or goes when there was none. 0 or non-zero.
int RestoreOne(const PATCHINFO &rec) {
    const std::string backup =
        std::string(g_runSettings.targetVolume) + "/" + UPDT_BOOT_BACKUP_DIR + "/" + rec.part;
    const std::string target = std::string(VELA_BOOT_MOUNT_POINT) + "/" + rec.part;
    int result;
    const VLIBCLook look = VLIBCFileLook(backup.c_str(), VLIBCLookLinks::NoFollow);
    if (look.result == VLIBCLookResult::Present) {
        // Put back whole, as the install writes: a cut during the rollback leaves the old or
        // the new file, never a torn one. Where that cannot be done (no room beside the
        // installed file) it is overwritten in place.
        result = UPDTBootReplaceFile(backup.c_str(), target.c_str()) == 0 ? 0 : -1;
        if (result != 0) {
            VLOG_ERR("Failed to replace %s [%m], overwrite it in place", target.c_str());
            result = UPDTRunStatus("/bin/cp", {"-f", "--", backup, target});
        }
        VLOG_ERR("Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(), result);
    } else if (look.result == VLIBCLookResult::Error) {
        // A backup that cannot be looked at may well be there: removing the installed file
        // would leave the partition without it.
        VLOG_ERR("Failed to stat file %s [%s]", backup.c_str(), std::strerror(look.error));
        result = -1;
    } else {
        // It did not exist before the update. Already gone (never installed, or a file the
        // install removes) is what a restore wants, not a failure.
        result = ::unlink(target.c_str()) == 0 || errno == ENOENT ? 0 : -1;
        VLOG_ERR("Removing file [%s], result[%d]", target.c_str(), result);
    }
    return result;
}

// A boot partition left part old, part new may not start at all: a record whose restore
// failed is tried again a few times before the rollback gives up on it.
constexpr int kRestoreTries = 3;

int Restore(PATCHINFO *table, int count) {
    bool failed = false;
    for (int i = 0; i < count; ++i) {
        const PATCHINFO &rec = table[i];
        if (rec.fneedupdate != 1) {
            VLOG_ERR("Skip restoring [%s]", rec.part);
            continue;
        }
        VLOG_ERR("Restoring [%s]", rec.part);
        int result = -1;
        for (int attempt = 0; attempt < kRestoreTries && result != 0; ++attempt) {
            result = RestoreOne(rec);
        }
        if (result != 0) {
            VLOG_ERR("Restore [%s] fail, remove it from velaboot", rec.part);
            failed = true;
        }
    }
    return failed ? -1 : 0;
}

}  // namespace

int UPDTBootRestore(PATCHINFO *table, int count) {
    if (!table || count < 0) {
        return -1;
    }
    try {
        return Restore(table, count);
    } catch (const std::bad_alloc &) {
        VLOG_ERR("fail to restore images: out of memory");
        return -1;
    }
}
