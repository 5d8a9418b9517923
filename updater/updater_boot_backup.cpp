#include <new>
#include <string>
#include <vector>

#include "boot/boot_lock.h"
#include "updater/updater.h"
#include "updater/updater_boot.h"
#include "updater/updater_execute.h"
#include "vlibc/vlibc_log.h"

namespace {

int Backup(PATCHINFO *table, int count) {
    const std::string backupDir =
        std::string(g_runSettings.targetVolume) + "/" + UPDT_BOOT_BACKUP_DIR;
    // The target volume comes from the command line: it reaches mkdir and cp as one word.
    if (UPDTRunStatus("/bin/mkdir", {"-p", "--", backupDir}) != 0) {
        VLOG_ERR("fail to create %s.", UPDT_BOOT_BACKUP_DIR);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const PATCHINFO &rec = table[i];
        if (rec.fneedupdate != 1) {
            continue;
        }
        const std::vector<std::string> args{
            "-f", "--", std::string(VELA_BOOT_MOUNT_POINT) + "/" + rec.part, backupDir};
        // A file the boot partition does not hold yet has nothing to save, unless required.
        if (UPDTRunStatus("/bin/cp", args) != 0 && rec.frequired == 1) {
            VLOG_ERR("fail to backup images. %s", UPDTCommandText("/bin/cp", args).c_str());
            return -1;
        }
    }
    return 0;
}

}  // namespace

int UPDTBootBackup(PATCHINFO *table, int count) {
    if (!table || count < 0) {
        return -1;
    }
    try {
        return Backup(table, count);
    } catch (const std::bad_alloc &) {
        VLOG_ERR("fail to backup images: out of memory");
        return -1;
    }
}
