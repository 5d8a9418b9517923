// Version records of an installed system and of a patch, read from their key="value" files.
#pragma once

#include <cstdint>

// The installed system ("/" for the running one, "/tmpRoot" for the one on the root
// partition). Zeroed by the caller before GetSysVersionInfo fills it.
struct VersionRecord {
    int32_t majorversion;
    int32_t minorversion;
    int32_t versionNumber;  // majorversion * 100 + minorversion % 100
    int32_t buildnumber;
    int32_t buildphase;
    char productversion[33];
    char unique[129];
    char os_name[9];
};

// The offered patch. Zeroed by the caller before GetPatchVersionInfo fills it.
struct PatchVersionRecord {
    char unique[129];
    char productversion[33];
    int32_t majorversion;
    int32_t minorversion;
    int32_t buildphase;
    int32_t buildnumber;
    int32_t versionNumber;
    // Space the extracted archives need, in KiB.
    int64_t extractsize;
    int64_t packageextractsize;
    int64_t indexdbextractsize;
    int64_t velahdpackimgextractsize;
};

// Error numbers stored by the readers.
enum : int {
    UPDT_VERSION_ERR_SYS = 6,
    UPDT_VERSION_ERR_PATCH = 7,
    UPDT_VERSION_ERR_SYS_UNIQUE = 8,
    UPDT_VERSION_ERR_PATCH_UNIQUE = 9,
};

// Reads root's "/etc.defaults/velainfo.conf" and "/etc.defaults/VERSION". Returns 0 when
// the record is valid (build number not 0, version number above 99), else -1 with an
// error number in `err` (untouched for missing arguments).
int GetSysVersionInfo(const char *root, VersionRecord *record, int *err);

// Reads "VERSION" in `dir`. Same return convention.
int GetPatchVersionInfo(const char *dir, PatchVersionRecord *record, int *err);
