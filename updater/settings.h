// The updater program: run settings, result numbers, progress letters and the job entry
// points that the dispatcher chooses from.
#pragma once

#include "vlibc/vlibc_raii.h"

// Filled once from the command line (and the derived values right after); read by every job.
struct UPDTRunSettings {
    char targetVolume[32];   // -v, -d, -r; "/tmp" for -g on eMMC-boot models
    char language[8];        // -l
    char programPath[1024];  // -p: the program's own invocation path
    char patchDir[256];      // absolute while an update runs; as given for -f and -b
    char recoverRoot[32];    // -a
    const char *argv0;       // first command-line word; the patch directory is derived from it

    bool groupUpdate;    // -g
    bool smallUpdate;    // -r
    bool unpackAlways;   // -x
    bool imageBackup;    // -i
    bool finishLetterS;  // -s
    bool checksOnly;     // -p
    bool runPreHooks;    // -k pre
    bool runPostHooks;   // -k post
    bool diskCheck;      // -d
    bool recoverCheck;   // -a

    bool networkInstall;  // "/initrd" is missing: we run from the installer's ramdisk
    bool bootPartitionsPresent;
    bool emmcBoot;
};

extern UPDTRunSettings g_runSettings;

// Results that end an update run and become the exit status.
enum UPDTResult : int {
    UPDT_OK = 0,
    UPDT_ERR_OPEN_CWD = 1,
    UPDT_ERR_RESTORE_CWD = 2,
    UPDT_ERR_CHDIR = 3,
    UPDT_ERR_MOUNT_ROOT = 5,
    UPDT_ERR_SYS_VERSION = 6,
    UPDT_ERR_PATCH_VERSION = 7,
    UPDT_ERR_SYS_UNIQUE = 8,
    UPDT_ERR_PATCH_UNIQUE = 9,
    UPDT_ERR_NOT_NEWER = 10,
    UPDT_ERR_MODEL = 12,
    UPDT_ERR_MAJOR_TOO_OLD = 13,
    UPDT_ERR_BACKUP = 15,
    UPDT_ERR_CAPACITY = 16,
    UPDT_ERR_INSTALL = 16,
    UPDT_ERR_BOOT_INIT = 19,
    UPDT_ERR_UPGRADE_PATH = 20,
    UPDT_ERR_BOOT_MEDIA = 21,
    UPDT_ERR_STAGE = 26,
    UPDT_ERR_MIGRATION_BACKUP = 61,
};

// The first line of the usage text. updater-patch recognises the program by it.
inline constexpr char UPDT_USAGE_FIRST_LINE[] =
    "updater [-h] [[-g][-v vol][-x]] [-d vol] [-a] [-k type]";

// Progress letters: the phase in which a run is, or ended.
inline constexpr char UPDT_PHASE_ANALYSE = 'A';
inline constexpr char UPDT_PHASE_FLASH = 'P';
inline constexpr char UPDT_PHASE_POST = 'C';
inline constexpr char UPDT_PHASE_DONE = 'R';
inline constexpr char UPDT_PHASE_DONE_S = 'S';

// Progress value written for a rejected command line.
inline constexpr int UPDT_PROGRESS_BAD_OPTION = -21;

// Whole program: start-up, command line, dispatch. Returns the exit status.
int UPDTMain(int argc, char **argv);
// Puts SIGCHLD back to its default action and unblocks every signal: what the caller
// left there must not keep us from waiting for our children.
void UPDTSignalsReset();

// Resets `s` to the defaults ("/volume1", "enu", every flag off); keeps the derived
// platform facts.
void UPDTSettingsDefaults(UPDTRunSettings &s);

// Parses the command line into `s`. Returns 0 to go on, or 1 when an option ended the
// process at once; then `exitStatus` holds its status.
int UPDTParseArgs(int argc, char **argv, UPDTRunSettings &s, int &exitStatus);

// Sets network-install mode from the presence of "/initrd" and, in that mode, runs the
// disable-NCQ script. 0, or -1 (logged) when "/initrd" cannot be looked at: only a missing
// one means network install.
int UPDTModeDetect(UPDTRunSettings &s);

enum class UPDTJob {
    DiskCheck,
    DiskCheckRefused,
    RecoverCheck,
    ChecksOnly,
    PreHooks,
    PostHooks,
    UpdateRun,
};

// The one job for these settings; the first matching rule wins.
UPDTJob UPDTJobSelect(const UPDTRunSettings &s);
// Runs the job and returns its result.
int UPDTJobRun(UPDTJob job, UPDTRunSettings &s);

// Entering the patch directory at the start of an update run.
// Opens "." into `startDir` so the run can return there; 0, or UPDT_ERR_OPEN_CWD.
int UPDTStartDirOpen(vlibc::UniqueFd &startDir);
// The directory that holds the program named by `argv0` (cut to 255 characters), or
// "<target volume>/upd@te" when `argv0` holds no "/". Writes at most `size` bytes.
void UPDTPatchDirDerive(const char *argv0, const char *targetVolume, char *out, int size);
// Derives the patch directory into `s.patchDir`, changes into it and makes it absolute.
// 0, or UPDT_ERR_CHDIR.
int UPDTPatchDirEnter(UPDTRunSettings &s);

// Jobs. Each returns its result, which becomes the exit status.
int UPDTUpdateRun(UPDTRunSettings &s);
int UPDTDiskCheck(UPDTRunSettings &s);
int UPDTRecoverCheck(UPDTRunSettings &s);
int UPDTChecksOnly(UPDTRunSettings &s);
// Runs with the working directory in the patch directory (-f).
int UPDTFactoryJob(UPDTRunSettings &s);

// End of a failed update run, before the failure report: on build 7135 the "kos-upgrade"
// reason is removed from every package service's run layer.
void UPDTPackageServicesReset();
