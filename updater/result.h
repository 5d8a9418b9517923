// The results that end an update run (its exit status) and the progress letters of its phases.
#pragma once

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

// Progress letters: the phase in which a run is, or ended.
inline constexpr char UPDT_PHASE_ANALYSE = 'A';
inline constexpr char UPDT_PHASE_FLASH = 'P';
inline constexpr char UPDT_PHASE_POST = 'C';
inline constexpr char UPDT_PHASE_DONE = 'R';
inline constexpr char UPDT_PHASE_DONE_S = 'S';

// Progress value written for a rejected command line.
inline constexpr int UPDT_PROGRESS_BAD_OPTION = -21;
