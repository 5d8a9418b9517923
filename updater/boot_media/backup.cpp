// Saving the boot partition's files that the patch replaces into "velab@ckup" before the install.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "boot/boot_lock.h"
#include "boot/checksum.h"
#include "updater/boot_media/boot_media.h"
#include "updater/exec/exec.h"
#include "updater/settings.h"
#include "vlibc/vlibc_error.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"

namespace {

// Whether the backup directory is there: 1 yes, 0 no (also when something else stands at
// its name: that is no backup), -1 when it cannot be looked at (logged). An unknown backup
// is never taken for none: that would delete it, or copy torn files over it.
int BackupDirExists(const std::string &path) {
    const VLIBCLook look = VLIBCFileLook(path.c_str(), VLIBCLookLinks::NoFollow);
    switch (look.result) {
        case VLIBCLookResult::Present:
            return S_ISDIR(look.st.st_mode) ? 1 : 0;
        case VLIBCLookResult::Missing:
            return 0;
        case VLIBCLookResult::Error:
            break;
    }
    VLOG_ERR("failed to lstat %s [%s]", path.c_str(), std::strerror(look.error));
    return -1;
}

// Whether the boot partition already holds this patch's required files (an earlier run was
// cut after installing them): their manifest entries there are the patch's. -1 when either
// manifest cannot be read.
int HoldsPatchFiles(const PATCHINFO *table, int count) {
    const std::string installed = std::string(VELA_BOOT_MOUNT_POINT) + "/" + VELA_CHECKSUM_FILE;
    for (int i = 0; i < count; ++i) {
        const PATCHINFO &rec = table[i];
        if (rec.frequired != 1 || rec.fneedupdate != 1) {
            continue;
        }
        VELAChecksumEntry have{};
        VELAChecksumEntry want{};
        const int a = VELAChecksumEntryFind(installed.c_str(), rec.part, &have);
        const int b = VELAChecksumEntryFind(VELA_CHECKSUM_FILE, rec.part, &want);
        if (a < 0 || b < 0) {
            return -1;
        }
        if (a == 0 || b == 0 || std::strcmp(have.checksum, want.checksum) != 0 ||
            std::strcmp(have.size, want.size) != 0) {
            return 0;
        }
    }
    return 1;
}

// Which backup the run may rely on. A boot partition that verifies against its manifest is
// a consistent state: it is saved anew, from an empty directory, so that no file of an
// older run can come back in a restore. One that does not verify was left half-written by
// an interrupted run; the backup that run made before it started writing is the last good
// state, and copying the broken files over it would lose it. The same holds when the
// partition verifies with this patch's files: an earlier run installed them and was cut
// before it finished, and its backup holds the system that was installed before; only a
// required file that backup lacks is taken from the partition.
enum class Plan { Fresh, KeepExisting, Salvage, Complete };

int Choose(const PATCHINFO *table, int count, const std::string &backupDir, Plan &plan) {
    if (VELAChecksumVerify(VELA_BOOT_MOUNT_POINT) == 0) {
        const int holds = HoldsPatchFiles(table, count);
        if (holds < 0) {
            VLOG_ERR("Failed to compare %s with the patch's [0x%04X]", VELA_BOOT_MOUNT_POINT,
                     VLIBCErrorCode());
            return -1;
        }
        if (holds == 0) {
            plan = Plan::Fresh;
            return 0;
        }
        const int backup = BackupDirExists(backupDir);
        if (backup < 0) {
            return -1;
        }
        plan = backup == 1 ? Plan::Complete : Plan::Fresh;
        return 0;
    }
    const int backup = BackupDirExists(backupDir);
    if (backup < 0) {
        return -1;
    }
    plan = backup == 1 ? Plan::KeepExisting : Plan::Salvage;
    return 0;
}

int Backup(PATCHINFO *table, int count) {
    const std::string backupDir =
        std::string(g_runSettings.targetVolume) + "/" + UPDT_BOOT_BACKUP_DIR;
    Plan plan = Plan::Fresh;
    if (Choose(table, count, backupDir, plan) != 0) {
        VLOG_ERR("fail to backup images. %s", backupDir.c_str());
        return -1;
    }
    if (plan == Plan::Complete) {
        VLOG_ERR("boot partition already holds the patch's files, keep the backup in %s",
                 backupDir.c_str());
    }
    if (plan == Plan::KeepExisting) {
        VLOG_ERR("boot partition does not verify, keep the backup in %s", backupDir.c_str());
        return 0;
    }
    if (plan == Plan::Fresh && UPDTRunStatus("/bin/rm", {"-rf", "--", backupDir}) != 0) {
        VLOG_ERR("fail to create %s.", UPDT_BOOT_BACKUP_DIR);
        return -1;
    }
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
        const std::string source = std::string(VELA_BOOT_MOUNT_POINT) + "/" + rec.part;
        // A file the boot partition does not hold yet has nothing to save, unless required.
        // One that cannot be looked at may be there: left out, a restore would delete it.
        if (rec.frequired != 1) {
            const VLIBCLook look = VLIBCFileLook(source.c_str(), VLIBCLookLinks::NoFollow);
            if (look.result == VLIBCLookResult::Missing) {
                continue;
            }
            if (look.result == VLIBCLookResult::Error) {
                VLOG_ERR("fail to backup images. %s [%s]", source.c_str(),
                         std::strerror(look.error));
                return -1;
            }
        }
        // Completing keeps every file the earlier backup has, and what it lacks stays
        // lacking (a restore then deletes it) unless it is required.
        if (plan == Plan::Complete) {
            if (rec.frequired != 1) {
                continue;
            }
            const std::string saved = backupDir + "/" + rec.part;
            const VLIBCLook look = VLIBCFileLook(saved.c_str(), VLIBCLookLinks::NoFollow);
            if (look.result == VLIBCLookResult::Present) {
                continue;
            }
            if (look.result == VLIBCLookResult::Error) {
                VLOG_ERR("fail to backup images. %s [%s]", saved.c_str(),
                         std::strerror(look.error));
                return -1;
            }
        }
        const std::vector<std::string> args{"-f", "--", source, backupDir};
        if (UPDTRunStatus("/bin/cp", args) != 0 && rec.frequired == 1) {
            VLOG_ERR("fail to backup images. %s", UPDTCommandText("/bin/cp", args).c_str());
            return -1;
        }
    }
    // The install overwrites the originals next: the copies must be on the disk first.
    if (UPDTRunStatus("/bin/sync", {}) != 0) {
        VLOG_ERR("fail to backup images. %s", "/bin/sync");
        return -1;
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
