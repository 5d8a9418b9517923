// Reading the version records of an installed system and of a patch from their key="value" files.
#include "updater/version_record.h"

#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>

#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_log.h"

namespace {

// Both system files are read below the root given to GetSysVersionInfo; the patch file is read
// below the patch directory.
constexpr const char *kSysPlatformFile = "/etc.defaults/velainfo.conf";
constexpr const char *kSysVersionFile = "/etc.defaults/VERSION";
constexpr const char *kPatchVersionFile = "VERSION";

// Text that is not a number gives 0; 32-bit fields keep the low 32 bits.
int32_t ToInt32(const char *text) {
    return static_cast<int32_t>(std::strtol(text, nullptr, 10));
}

int64_t ToInt64(const char *text) {
    return std::strtoll(text, nullptr, 10);
}

int32_t VersionNumber(int32_t major, int32_t minor) {
    // Example: 6.2 gives 602; a minor of 105 keeps only 05, giving 605.
    return major * 100 + minor % 100;
}

bool IsValid(int32_t buildnumber, int32_t versionNumber) {
    // A build of 0, which is also what non-numeric text gives, or a version under 1.0 (below 100)
    // marks the record unusable.
    return buildnumber != 0 && versionNumber > 99;
}

// A key's value into a buffer of its read limit. Result of VLIBCFileGetKeyValue.
template <int N>
int ReadKey(const char *path, const char *key, char (&buf)[N]) {
    // N is the array's size, so the read limit always matches the buffer.
    return VLIBCFileGetKeyValue(path, key, buf, N, 0);
}

}  // namespace

int GetSysVersionInfo(const char *root, VersionRecord *record, int *err) {
    if (!record || !err || !root) {
        VLOG_ERR("bad parameters");
        return -1;
    }
    char platformPath[128];
    char versionPath[128];
    // Paths longer than 127 characters are cut by snprintf, and the cut name is what gets read.
    std::snprintf(platformPath, sizeof platformPath, "%s/%s", root, kSysPlatformFile);
    std::snprintf(versionPath, sizeof versionPath, "%s/%s", root, kSysVersionFile);

    // Zeroed, so a value that is not read stays empty text.
    char unique[129] = {};
    char osName[9] = {};
    char major[5] = {};
    char minor[5] = {};
    char buildphase[17] = {};
    char productversion[33] = {};
    char buildnumber[9] = {};

    // A missing unique fails with its own error code, apart from the one used for the version
    // file.
    if (ReadKey(platformPath, "unique", unique) <= 0) {
        VLOG_ERR("fail to read company in %s", platformPath);
        *err = UPDT_VERSION_ERR_SYS_UNIQUE;
        return -1;
    }
    // A missing os_name is not an error: a fixed default name is used instead.
    if (ReadKey(platformPath, "os_name", osName) <= 0) {
        std::snprintf(osName, sizeof osName, "%s", "KOS");
    }
    // majorversion, minorversion, buildphase and buildnumber are required; any missing one fails
    // with UPDT_VERSION_ERR_SYS.
    if (ReadKey(versionPath, "majorversion", major) <= 0) {
        VLOG_ERR("fail to read major version in %s", versionPath);
        *err = UPDT_VERSION_ERR_SYS;
        return -1;
    }
    if (ReadKey(versionPath, "minorversion", minor) <= 0) {
        VLOG_ERR("fail to read minor version in %s", versionPath);
        *err = UPDT_VERSION_ERR_SYS;
        return -1;
    }
    if (ReadKey(versionPath, "buildphase", buildphase) <= 0) {
        VLOG_ERR("fail to read buildphase in %s", versionPath);
        *err = UPDT_VERSION_ERR_SYS;
        return -1;
    }
    // Optional: an absent or over-long product version leaves the text empty.
    if (ReadKey(versionPath, "productversion", productversion) < 0) {
        VLOG_ERR("fail to read porduct version in %s", versionPath);
    }
    if (ReadKey(versionPath, "buildnumber", buildnumber) <= 0) {
        VLOG_ERR("fail to read buildnumber in %s", versionPath);
        *err = UPDT_VERSION_ERR_SYS;
        return -1;
    }

    // The record is written only after every read succeeded, so an early failure leaves it
    // untouched. The validity test below runs on the filled record, so a rejected record is still
    // written.
    record->majorversion = ToInt32(major);
    record->minorversion = ToInt32(minor);
    record->buildnumber = ToInt32(buildnumber);
    record->buildphase = ToInt32(buildphase);
    record->versionNumber = VersionNumber(record->majorversion, record->minorversion);
    // snprintf cuts each text to the record's field size.
    std::snprintf(record->unique, sizeof record->unique, "%s", unique);
    std::snprintf(record->os_name, sizeof record->os_name, "%s", osName);
    std::snprintf(record->productversion, sizeof record->productversion, "%s", productversion);

    if (IsValid(record->buildnumber, record->versionNumber)) {
        return 0;
    }
    VLOG_ERR("bad buildnumber or version of system in [%s]: %s, %s, %s", root, buildnumber, major,
             minor);
    *err = UPDT_VERSION_ERR_SYS;
    // *err is set only on a failure return.
    return -1;
}

int GetPatchVersionInfo(const char *dir, PatchVersionRecord *record, int *err) {
    if (!record || !err || !dir) {
        VLOG_ERR("bad parameters");
        return -1;
    }
    // The path is cut at 511 characters by snprintf.
    char path[512];
    std::snprintf(path, sizeof path, "%s/%s", dir, kPatchVersionFile);

    // Missing, unreadable or not a usable file: the patch has no version record either way.
    const VLIBCLook look = VLIBCFileLook(path, VLIBCLookLinks::Follow);
    const struct stat &st = look.st;
    // S_IRUSR tests the owner read bit of the mode, not whether this process may read the file. An
    // empty file is refused as well.
    if (look.result != VLIBCLookResult::Present || !S_ISREG(st.st_mode) ||
        !(st.st_mode & S_IRUSR) || st.st_size == 0) {
        VLOG_ERR("the file [%s]", path);
        *err = UPDT_VERSION_ERR_PATCH;
        return -1;
    }

    char unique[129] = {};
    char major[5] = {};
    char minor[5] = {};
    char buildphase[17] = {};
    char productversion[33] = {};
    char buildnumber[9] = {};
    char extract[128] = {};
    char packageExtract[128] = {};
    char indexdbExtract[128] = {};
    char hdpackExtract[128] = {};

    // A missing unique fails without a log line and with its own code,
    // UPDT_VERSION_ERR_PATCH_UNIQUE.
    if (ReadKey(path, "unique", unique) <= 0) {
        *err = UPDT_VERSION_ERR_PATCH_UNIQUE;
        return -1;
    }
    if (ReadKey(path, "majorversion", major) <= 0) {
        VLOG_ERR("Fail to read new major version");
        *err = UPDT_VERSION_ERR_PATCH;
        return -1;
    }
    if (ReadKey(path, "minorversion", minor) <= 0) {
        VLOG_ERR("Fail to read new minor version");
        *err = UPDT_VERSION_ERR_PATCH;
        return -1;
    }
    if (ReadKey(path, "buildphase", buildphase) <= 0) {
        VLOG_ERR("Fail to read new build phase");
        *err = UPDT_VERSION_ERR_PATCH;
        return -1;
    }
    // Only a read error is logged here. As for the system, an absent product version leaves the
    // text empty.
    if (ReadKey(path, "productversion", productversion) < 0) {
        VLOG_ERR("Fail to read new product version");
    }
    if (ReadKey(path, "buildnumber", buildnumber) <= 0) {
        VLOG_ERR("Fail to read new build number");
        *err = UPDT_VERSION_ERR_PATCH;
        return -1;
    }
    // All four extract sizes are required; packageextractsize is the one
    // CheckPackageSizeFullVolume doubles to check for room.
    if (ReadKey(path, "extractsize", extract) <= 0) {
        VLOG_ERR("Fail to get patch size");
        *err = UPDT_VERSION_ERR_PATCH;
        return -1;
    }
    if (ReadKey(path, "packageextractsize", packageExtract) <= 0) {
        VLOG_ERR("Fail to get package size");
        *err = UPDT_VERSION_ERR_PATCH;
        return -1;
    }
    if (ReadKey(path, "indexdbextractsize", indexdbExtract) <= 0) {
        VLOG_ERR("Fail to get indexdb size");
        *err = UPDT_VERSION_ERR_PATCH;
        return -1;
    }
    if (ReadKey(path, "velahdpackimgextractsize", hdpackExtract) <= 0) {
        VLOG_ERR("Fail to get velahdpack size");
        *err = UPDT_VERSION_ERR_PATCH;
        return -1;
    }

    std::snprintf(record->unique, sizeof record->unique, "%s", unique);
    std::snprintf(record->productversion, sizeof record->productversion, "%s", productversion);
    record->majorversion = ToInt32(major);
    record->minorversion = ToInt32(minor);
    record->buildphase = ToInt32(buildphase);
    record->buildnumber = ToInt32(buildnumber);
    // Sizes are parsed as 64-bit values. Text that is not a number gives 0, and a value beyond the
    // range saturates, as strtoll does.
    record->extractsize = ToInt64(extract);
    record->packageextractsize = ToInt64(packageExtract);
    record->indexdbextractsize = ToInt64(indexdbExtract);
    record->velahdpackimgextractsize = ToInt64(hdpackExtract);
    record->versionNumber = VersionNumber(record->majorversion, record->minorversion);

    // Same test as for the system record: a nonzero build and a version of at least 1.0.
    if (IsValid(record->buildnumber, record->versionNumber)) {
        return 0;
    }
    VLOG_ERR("bad buildnumber or version of patch in [%s]: %s, %s, %s", path, buildnumber, major,
             minor);
    *err = UPDT_VERSION_ERR_PATCH;
    return -1;
}
