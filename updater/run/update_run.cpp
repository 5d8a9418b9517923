// The update run: its phases in order, the rollback of a failed one, and the closing report.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/boot_lock.h"
#include "boot/boot_patch.h"
#include "updater/boot_media/boot_media.h"
#include "updater/jobs.h"
#include "updater/report/report.h"
#include "updater/result.h"
#include "updater/root_mount.h"
#include "updater/run/run.h"
#include "updater/settings.h"
#include "updater/staging/staging.h"
#include "updater/version_record.h"
#include "vlibc/vlibc_conf.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_proc.h"

namespace {

constexpr int kInstallAttempts = 5;
// The boot partition is given this long to settle between unmount and verification.
constexpr unsigned kSettleSeconds = 5;

constexpr char kManufacturingUtility[] = "updater_manutil";
constexpr char kNoFlashMarker[] = "noflashupdate";
constexpr char kBootLoaderScript[] = "uboot_do_upd.sh";

// How a phase ended.
enum class Outcome {
    Next,          // go on with the next phase
    Fail,          // end of run with the result set
    FailRollback,  // rollback, then end of run
};

// A file of the patch directory by its full name. The directory is at most 255
// characters and the names are the program's own, so the path always fits.
struct PatchFile {
    PatchFile(const char *patchDir, const char *name) {
        std::snprintf(path, sizeof path, "%s/%s", patchDir, name);
    }
    const char *c_str() const { return path; }
    char path[512];
};

// Whether the patch directory holds `name`: 1 yes, 0 no, -1 when that cannot be told
// (logged; only a missing name is absent).
int PatchFileExists(const char *patchDir, const char *name) {
    const PatchFile file(patchDir, name);
    const VLIBCLook look = VLIBCFileLook(file.c_str(), VLIBCLookLinks::Follow);
    switch (look.result) {
        case VLIBCLookResult::Present:
            return 1;
        case VLIBCLookResult::Missing:
            return 0;
        case VLIBCLookResult::Error:
            break;
    }
    VLOG_ERR("failed to access %s [%s]", file.c_str(), std::strerror(look.error));
    return -1;
}

class UpdateRun {
  public:
    explicit UpdateRun(UPDTRunSettings &s) : s_(s) {}

    int Run() {
        Outcome outcome = Enter();
        if (outcome == Outcome::Next) {
            outcome = Analyse();
        }
        if (outcome == Outcome::Next) {
            ManufacturingUtility();
            outcome = BootMedia();
        }
        if (outcome == Outcome::Next) {
            outcome = PostAction();
        }
        if (outcome == Outcome::Next) {
            Finish();
        } else if (outcome == Outcome::FailRollback) {
            Rollback();
        }
        return EndOfRun();
    }

  private:
    Outcome Failed(char letter, int result) {
        letter_ = letter;
        result_ = result;
        return Outcome::Fail;
    }
    Outcome FailedWithRollback(char letter, int result) {
        Failed(letter, result);
        return Outcome::FailRollback;
    }

    // Derives and enters the patch directory. The first time the start directory is kept
    // so that the end of run can go back there.
    Outcome Enter() {
        if (int r = UPDTStartDirOpen(startDir_); r != 0) {
            return Failed(UPDT_PHASE_ANALYSE, r);
        }
        if (int r = UPDTPatchDirEnter(s_); r != 0) {
            return Failed(UPDT_PHASE_ANALYSE, r);
        }
        return Outcome::Next;
    }

    // Before the boot media are touched the patch directory is entered again by its
    // absolute path: a relative program path would now lead somewhere else, and the start
    // directory stays the one the run began in.
    Outcome EnterAgain() {
        vlibc::UniqueFd here;
        if (int r = UPDTStartDirOpen(here); r != 0) {
            return Failed(UPDT_PHASE_ANALYSE, r);
        }
        if (::chdir(s_.patchDir) != 0) {
            const int e = errno;
            VLOG_ERR("fail to chdir, errno = %d, %s", e, std::strerror(e));
            return Failed(UPDT_PHASE_ANALYSE, UPDT_ERR_CHDIR);
        }
        return Outcome::Next;
    }

    Outcome Analyse() {
        if (s_.smallUpdate) {
            if (!SmallUpdateIdentityMatches()) {
                VLOG_ERR("fail to analyze smallupdate Unique");
                return Failed(UPDT_PHASE_ANALYSE, UPDT_ERR_MODEL);
            }
            return Outcome::Next;
        }
        if (s_.groupUpdate) {
            return Outcome::Next;
        }
        patch_ = PatchVersionRecord{};
        const int r = UPDTAnalyse(s_.networkInstall ? 1 : 0, &patch_);
        if (r != 0) {
            const int e = errno;
            VLOG_ERR("fail to analyze, error = %d, %s", r, std::strerror(e));
            return Failed(UPDT_PHASE_ANALYSE, r);
        }
        return Outcome::Next;
    }

    // A small update must come from the same product line as the running system.
    bool SmallUpdateIdentityMatches() {
        VersionRecord sys{};
        int err = 0;
        if (GetSysVersionInfo("/", &sys, &err) != 0) {
            return false;
        }
        const PatchFile file(s_.patchDir, "VERSION");
        const char *path = file.c_str();
        const VLIBCLook look = VLIBCFileLook(path, VLIBCLookLinks::Follow);
        if (look.result == VLIBCLookResult::Error) {
            VLOG_ERR("failed to stat %s [%s]", path, std::strerror(look.error));
            return false;
        }
        const struct stat &st = look.st;
        if (look.result == VLIBCLookResult::Missing || st.st_size == 0 || !S_ISREG(st.st_mode) ||
            !(st.st_mode & S_IRUSR)) {
            VLOG_ERR("the file [%s] is not exist", path);
            return false;
        }
        char unique[129] = {};
        if (VLIBCFileGetKeyValue(path, "unique", unique, sizeof unique, 0) <= 0) {
            VLOG_ERR("Fail to Read Patch Unique");
            return false;
        }
        if (std::strncmp(sys.unique, unique, 128) != 0) {
            VLOG_ERR("Org Unique = [%s], New Unique=[%s]", sys.unique, unique);
            return false;
        }
        return true;
    }

    // The patch's own tool for the factory line; its outcome never stops the update.
    void ManufacturingUtility() {
        const PatchFile path(s_.patchDir, kManufacturingUtility);
        const int exists = PatchFileExists(s_.patchDir, kManufacturingUtility);
        if (exists < 0) {
            VLOG_ERR("Fail to execute %s", path.c_str());
        }
        if (exists <= 0) {
            return;
        }
        VLOG_ERR("%s exist, execute %s", kManufacturingUtility, kManufacturingUtility);
        if (VLIBCProcRun(path.c_str(), s_.patchDir, s_.targetVolume, nullptr, nullptr) != 0) {
            VLOG_ERR("Fail to execute %s", path.c_str());
        }
    }

    Outcome BootMedia() {
        const int noFlash = PatchFileExists(s_.patchDir, kNoFlashMarker);
        if (noFlash < 0) {
            // Neither way is known to be right: the boot media stay as they are.
            return Failed(UPDT_PHASE_ANALYSE, UPDT_ERR_BOOT_MEDIA);
        }
        if (noFlash == 1) {
            VLOG_ERR("==== Skip flash update ====");
            flashSkipped_ = true;
            return Outcome::Next;
        }
        VLOG_ERR("==== Start flash update ====");
        VLOG_ERR("This is X86 platform");
        for (const char *leftover : {"i211Tools.tgz", "i211-tools.txz"}) {
            if (UPDTBootRemoveFile(leftover) < 0) {
                return Failed(UPDT_PHASE_ANALYSE, UPDT_ERR_BOOT_MEDIA);
            }
        }
        std::memcpy(table_, VELA_BOOT_PATCH_TABLE, sizeof table_);
        VLOG_ERR("The VelaBoot partitions exist.");
        if (Outcome o = EnterAgain(); o != Outcome::Next) {
            return o;
        }
        UPDTProgressSet(UPDT_PHASE_ANALYSE, 10);
        UPDTProgressSet(UPDT_PHASE_FLASH, 0);

        const int script = PatchFileExists(s_.patchDir, kBootLoaderScript);
        if (script == 0) {
            VLOG_ERR("%s(%d): Skip bootloader update, no %s exists", "VELARedBootUpdCheckAndApply",
                     __LINE__, kBootLoaderScript);
        } else if (script < 0 || VLIBCProcExecv("/bin/sh", 0, {kBootLoaderScript}) < 0) {
            // Only a script that could not be run counts; its own status is its business.
            VLOG_ERR("%s(%d):Execute %s Error", "VELARedBootUpdCheckAndApply", __LINE__,
                     "/bin/sh uboot_do_upd.sh");
            VLOG_ERR("fail to check if the uboot update is needed");
            return Failed(UPDT_PHASE_FLASH, UPDT_ERR_BOOT_INIT);
        }

        if (VELABootMount() != 0) {
            VLOG_ERR("fail to unlock boot partition");
            return Failed(UPDT_PHASE_FLASH, UPDT_ERR_BOOT_MEDIA);
        }
        UPDTProgressSet(UPDT_PHASE_FLASH, 10);
        if (VELABootInitPatch(table_, VELA_BOOT_PATCH_COUNT) != 0) {
            VLOG_ERR("fail to initialize patch info");
            VELABootUmount();
            return Failed(UPDT_PHASE_FLASH, UPDT_ERR_BOOT_INIT);
        }
        UPDTProgressSet(UPDT_PHASE_FLASH, 30);
        if (!s_.groupUpdate && UPDTBootBackup(table_, VELA_BOOT_PATCH_COUNT) != 0) {
            VLOG_ERR("failed to backup images");
            VELABootUmount();
            return Failed(UPDT_PHASE_FLASH, UPDT_ERR_BACKUP);
        }
        UPDTProgressSet(UPDT_PHASE_FLASH, 40);
        if (Outcome o = InstallAndVerify(); o != Outcome::Next) {
            return o;
        }
        UPDTProgressSet(UPDT_PHASE_FLASH, 70);
        if (VELABootUmount() != 0) {
            VLOG_ERR("fail to lock boot partition");
        }

        UPDTProgressSet(UPDT_PHASE_FLASH, 80);
        int stop = 0;
        const int factory = UPDTFactoryUpdate(&stop);
        if (stop) {
            // The factory partition asked to end here: its own result, nothing undone.
            return Failed(UPDT_PHASE_FLASH, factory);
        }
        if (factory != 0) {
            VLOG_ERR("fail to upgrade factory partition");
            return FailedWithRollback(UPDT_PHASE_FLASH, UPDT_ERR_BOOT_MEDIA);
        }
        if (s_.groupUpdate) {
            // A marker that cannot be looked at is neither there nor missing: the factory
            // partition is left as the loader update made it, and the run fails.
            const int special = PatchFileExists(s_.patchDir, UPDT_FACTORY_SPECIAL_MARKER);
            if (special < 0 || (special == 1 && UPDTFactorySpecialUpdate() != 0)) {
                VLOG_ERR("fail to specially upgrade factory partition");
                return FailedWithRollback(UPDT_PHASE_FLASH, UPDT_ERR_BOOT_MEDIA);
            }
        }
        VLOG_ERR("Skip BIOS upgrade with this platform.");
        UPDTProgressSet(UPDT_PHASE_FLASH, 100);
        VLOG_ERR("==== Finish flash update ====");
        flashSkipped_ = false;
        return Outcome::Next;
    }

    // Installs the boot files and proves them from a fresh mount, up to five times. Returns
    // with the boot partition mounted on success.
    Outcome InstallAndVerify() {
        for (int attempt = 0; attempt < kInstallAttempts; ++attempt) {
            if (UPDTBootInstall(table_, VELA_BOOT_PATCH_COUNT, s_.smallUpdate ? 1 : 0) != 0) {
                VLOG_ERR("failed to install images");
                if (!s_.groupUpdate) {
                    UPDTBootRestore(table_, VELA_BOOT_PATCH_COUNT);
                }
                VELABootUmount();
                return Failed(UPDT_PHASE_FLASH, UPDT_ERR_INSTALL);
            }
            UPDTProgressSet(UPDT_PHASE_FLASH, 60);
            if (s_.smallUpdate) {
                return Outcome::Next;
            }
            // Read back through a new mount, not from the page cache of the one that wrote.
            VELABootUmount();
            ::sleep(kSettleSeconds);
            if (VELABootMount() != 0) {
                VLOG_ERR("fail to unlock boot partition");
                return Failed(UPDT_PHASE_FLASH, UPDT_ERR_BOOT_MEDIA);
            }
            if (VELABootVerifyPatch(VELA_BOOT_MOUNT_POINT) == 0) {
                return Outcome::Next;
            }
            VLOG_ERR("failed to verify images, retry %d", attempt);
            if (s_.groupUpdate) {
                VELABootUmount();
                return Failed(UPDT_PHASE_FLASH, UPDT_ERR_BOOT_MEDIA);
            }
        }
        VELABootUmount();
        return FailedWithRollback(UPDT_PHASE_FLASH, UPDT_ERR_BOOT_MEDIA);
    }

    Outcome PostAction() {
        UPDTProgressSet(UPDT_PHASE_POST, 0);
        if (!s_.groupUpdate) {
            if (!s_.smallUpdate || s_.imageBackup) {
                const bool failed = UPDTSystemMigrationBackup() != 0;
                // A failed backup is borne on a single-head system, a root partition left
                // mounted under a running system never.
                if ((failed && VLIBCConfIsDualHead() == 1) ||
                    UPDTIsMountPoint(UPDT_ROOT_MOUNT_POINT) != 0) {
                    VLOG_ERR("Failed to backup image");
                    return FailedWithRollback(UPDT_PHASE_POST, UPDT_ERR_MIGRATION_BACKUP);
                }
            }
            if (!s_.smallUpdate) {
                if (UPDTStageSystemArchive(patch_) != 0) {
                    UPDTCleanStagedFiles();
                    VLOG_ERR("Fail to move/extract hda1 and packages!!");
                    return FailedWithRollback(UPDT_PHASE_POST, UPDT_ERR_STAGE);
                }
                UPDTProgressSet(UPDT_PHASE_POST, 70);
                // What is staged is on the device before anything reports it: the next
                // boot finds it after a power cut too. The archive is synced before the
                // packages move out of the patch, so that a failure here leaves the patch
                // whole for a rerun.
                if (UPDTVolumeSync(s_.targetVolume) != 0) {
                    UPDTCleanStagedFiles();
                    VLOG_ERR("Fail to move/extract hda1 and packages!!");
                    return FailedWithRollback(UPDT_PHASE_POST, UPDT_ERR_STAGE);
                }
                const unsigned moved = UPDTPatchArchivesPresent();
                UPDTMovePatchArchives();
                if (UPDTVolumeSync(s_.targetVolume) != 0) {
                    UPDTReturnPatchArchives(moved);
                    UPDTCleanStagedFiles();
                    VLOG_ERR("Fail to move/extract hda1 and packages!!");
                    return FailedWithRollback(UPDT_PHASE_POST, UPDT_ERR_STAGE);
                }
            }
        }
        UPDTProgressSet(UPDT_PHASE_POST, 100);
        VLOG_ERR("==== Finish updater post-action ====");
        return Outcome::Next;
    }

    char DoneLetter() const { return s_.finishLetterS ? UPDT_PHASE_DONE_S : UPDT_PHASE_DONE; }

    // The backup directory goes before success is reported, and its removal is on the
    // device then: a power cut after the report finds the volume as the report says.
    void Finish() {
        UPDTDatabaseDump();
        letter_ = DoneLetter();
        // The staged files were synced before: a removal that is lost in a power cut only
        // leaves the backup behind. Logged and passed over.
        if (RemoveBackupDir() == 0 && UPDTVolumeSync(s_.targetVolume) != 0) {
            VLOG_ERR("fail to sync %s after removing %s", s_.targetVolume, UPDT_BOOT_BACKUP_DIR);
        }
        UPDTReportSuccess(letter_);
        result_ = 0;
    }

    int RemoveBackupDir() {
        char path[4096];
        std::snprintf(path, sizeof path, "%s/%s", s_.targetVolume, UPDT_BOOT_BACKUP_DIR);
        const int r = VLIBCProcRun("/bin/rm", "-rf", "--", path, nullptr);
        if (r != 0) {
            VLOG_ERR("fail to remove %s [%d]", path, r);
        }
        return r;
    }

    // Puts the old boot files back and removes what was staged, when this run rewrote the
    // boot media itself; the backup directory goes once it has served, and stays when the
    // restore failed (it is the last good state then). What the rollback removed is on the
    // device before the failure is reported: a power cut must not bring back a staged
    // archive beside the old boot files.
    void Rollback() {
        bool restored = true;
        if (!flashSkipped_ && !s_.groupUpdate) {
            if (VELABootMount() != 0) {
                VLOG_ERR("fail to rollback flash (mount)");
                return;
            }
            if (UPDTBootRestore(table_, VELA_BOOT_PATCH_COUNT) != 0) {
                VLOG_ERR("fail to rollback flash (restore)");
                restored = false;
            }
            if (VELABootUmount() != 0) {
                VLOG_ERR("fail to rollback flash (unmount)");
            }
            UPDTCleanStagedFiles();
        }
        if (restored) {
            RemoveBackupDir();
        } else {
            VLOG_ERR("keep the backup in %s/%s", s_.targetVolume, UPDT_BOOT_BACKUP_DIR);
        }
        if (UPDTVolumeSync(s_.targetVolume) != 0) {
            VLOG_ERR("fail to rollback (sync %s)", s_.targetVolume);
        }
    }

    int EndOfRun() {
        if (startDir_) {
            if (::fchdir(startDir_.get()) != 0) {
                result_ = UPDT_ERR_RESTORE_CWD;
            }
            startDir_.reset();
        }
        if (result_ == 0) {
            UPDTProgressSet(letter_, 0);
            return 0;
        }
        UPDTPackageServicesReset();
        UPDTReportFailure(letter_, result_);
        return result_;
    }

    UPDTRunSettings &s_;
    vlibc::UniqueFd startDir_;
    int result_ = 0;
    char letter_ = UPDT_PHASE_ANALYSE;
    bool flashSkipped_ = false;
    PATCHINFO table_[VELA_BOOT_PATCH_COUNT] = {};
    PatchVersionRecord patch_{};
};

}  // namespace

int UPDTUpdateRun(UPDTRunSettings &s) {
    UpdateRun run(s);
    return run.Run();
}
