/*
 * Puts the boot partition back as it was before an update, from the copies UPDTBootBackup saved in
 * the backup directory on the target volume. Each record marked for update is copied back, or
 * removed from the boot partition when no copy was saved. Failures are logged and the loop goes
 * on, so one bad file does not stop the rest from being restored.
 */
#include <cerrno>
#include <new>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "boot/boot_lock.h"
#include "updater/updater.h"
#include "updater/updater_boot.h"
#include "updater/updater_execute.h"
#include "vlibc/vlibc_log.h"

namespace {

int Restore(PATCHINFO *table, int count) {
    // Set by any failed record. The loop still visits every record, and the result is -1 if any of
    // them failed.
    bool failed = false;
    for (int i = 0; i < count; ++i) {
        const PATCHINFO &rec = table[i];
        if (rec.fneedupdate != 1) {
            VLOG_ERR("Skip restoring [%s]", rec.part);
            continue;
        }
        VLOG_ERR("Restoring [%s]", rec.part);
        const std::string backup =
            std::string(g_runSettings.targetVolume) + "/" + UPDT_BOOT_BACKUP_DIR + "/" + rec.part;
        const std::string target = std::string(VELA_BOOT_MOUNT_POINT) + "/" + rec.part;
        int result;
        struct stat st {};
        if (::lstat(backup.c_str(), &st) == 0) {
            result = UPDTRunStatus("/bin/cp", {"-f", "--", backup, target});
            VLOG_ERR("Copying file [%s] as [%s], result[%d]", backup.c_str(), target.c_str(),
                     result);
        } else {
            // It did not exist before the update. Already gone (never installed, or a file
            // the install removes) is what a restore wants, not a failure.
            result = ::unlink(target.c_str()) == 0 || errno == ENOENT ? 0 : -1;
            VLOG_ERR("Removing file [%s], result[%d]", target.c_str(), result);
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
    // A null table or a negative count is refused; a count of 0 restores nothing and returns 0.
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
