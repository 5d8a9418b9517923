// The compatibility check (-p): the verdict and its reason, in the user's language.
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <libgen.h>

#include "disk/disk.h"
#include "service/service.h"
#include "updater/checks/pre_check.h"
#include "updater/settings.h"
#include "updater/version_record.h"
#include "vlibc/vlibc_file.h"
#include "vlibc/vlibc_list.h"
#include "vlibc/vlibc_log.h"
#include "vlibc/vlibc_raii.h"
#include "volume/volume.h"

namespace {

constexpr int32_t kLowestPassingBuild = 7321;
constexpr uint64_t kLunFreeCeiling = 104857600;  // 100 MiB
constexpr int32_t kLastLdapCheckedBuild = 15016;

constexpr int kStringsPathSize = 1024;
constexpr int kTextSize = 512;
constexpr int kReleaseSize = 128;
constexpr int kReasonSize = 4096;
constexpr int kLunReasonSize = 512;
constexpr int kItemSize = 1024;
constexpr int kItemsSize = 2048;
constexpr int kListSize = 1024;

constexpr const char *kCanContinue = "can_continue";
constexpr const char *kReason = "reason";

using Text = char[kTextSize];

// Texts are bounded like the buffers the caller reads them into.
std::string Cut(std::string text, size_t max) {
    if (text.size() > max) {
        text.resize(max);
    }
    return text;
}

// A text of the strings file; a missing one leaves it empty.
void TextGet(const char *strings, const char *key, Text &text) {
    if (VLIBCFileGetKeyValue(strings, key, text, kTextSize, 0) <= 0) {
        VLOG_ERR("Failed to find key " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        text[0] = '\0';
    }
}

void SetLogged(UPDTReasonFile &file, const char *key, const char *value) {
    if (file.Set(key, value) < 0) {
        VLOG_ERR("Failed to set key value " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    }
}

// The verdict of one check: can_continue first, then reason.
void Verdict(UPDTReasonFile &file, const char *canContinue, const char *reason) {
    SetLogged(file, kCanContinue, canContinue);
    SetLogged(file, kReason, reason);
}

// The release an older system has to install first.
const char *MinimumRelease(const VersionRecord &sys) {
    if (sys.versionNumber <= 200) {
        return "2.1";
    }
    if (sys.versionNumber <= 402) {
        return "4.3";
    }
    if (sys.versionNumber <= 499) {
        return "5.0";
    }
    return sys.buildnumber <= 5564 ? "5.2-5565" : "6.0-7321";
}

// 0 when the running system is new enough, else UPDT_CHECK_REPORTED.
int VersionCheck(const char *strings, UPDTReasonFile &file) {
    VersionRecord sys{};
    int err = 0;
    if (GetSysVersionInfo("/", &sys, &err) != 0) {
        VLOG_ERR("Failed to get system info, errorNum = %d", err);
        VLOG_ERR("Failed to parse version to update");
        return UPDT_CHECK_REPORTED;
    }
    if (sys.buildnumber >= kLowestPassingBuild) {
        return 0;
    }
    VLOG_ERR("orgKOSVersion=%d", sys.versionNumber);
    Text tmpl;
    TextGet(strings, "not_enough_version", tmpl);
    char release[kReleaseSize];
    std::snprintf(release, sizeof release, "%s %s", sys.os_name, MinimumRelease(sys));
    char reason[kReasonSize];
    // A system this old cannot take the patch whatever its texts say: without a template
    // the release itself is the explanation.
    UPDTTemplateFill(tmpl[0] != '\0' ? tmpl : "%s", release, reason, sizeof reason);
    file.Set(kCanContinue, "no");
    if (file.Set(kReason, reason) < 0) {
        VLOG_ERR("Failed to set key value " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
    }
    VLOG_ERR("Version not enough");
    return UPDT_CHECK_REPORTED;
}

// True when the LUN configuration at `path` is a file that names at least one LUN.
bool HasLuns(const std::string &path, bool &failed) {
    if (!VLIBCFileIsRegular(path.c_str())) {
        return false;
    }
    vlibc::ListHolder sections(kListSize);
    if (!sections) {
        VLOG_ERR("Failed to allocate memory for list. " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        failed = true;
        return false;
    }
    return VLIBCFileEnumSection(path.c_str(), sections.addr()) >= 1;
}

// 0 when no volume that holds iSCSI LUNs is short of space, else UPDT_CHECK_REPORTED.
int LunSpaceCheck(const char *strings, UPDTReasonFile &file) {
    auto hardFailure = [] {
        VLOG_ERR("Failed to pass free volume space hard check for iSCSI LUN updater.");
        return UPDT_CHECK_REPORTED;
    };
    vlibc::ListHolder mounts(kListSize);
    if (!mounts) {
        VLOG_ERR("Failed to allocate memory for list. " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return hardFailure();
    }
    const FSPathEnumFilter filter{"/volume", FS_PATH_ENUM_RW};
    if (FSPathEnum(&filter, mounts.addr()) < 0) {
        VLOG_ERR("Failed to enumerate file system path. " VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        return hardFailure();
    }
    for (int i = 0; i < mounts.get()->count; ++i) {
        const char *mount = VLIBCListGet(mounts.get(), i);
        if (!mount || FSGetFSAvailSize(mount) > kLunFreeCeiling) {
            continue;
        }
        bool failed = false;
        const std::string root(mount);
        const bool luns = HasLuns(root + "/@iSCSITrg/iscsi_lun.conf", failed) ||
                          (!failed && HasLuns(root + "/@iSCSI/LUN/iscsi_lun.conf", failed));
        if (failed) {
            return hardFailure();
        }
        if (!luns) {
            continue;
        }
        VLOG_ERR("Out of free space for iSCSI LUN updater. root path: %s", mount);
        Text desc;
        TextGet(strings, "full_volume_desc", desc);
        const std::string reason =
            Cut(std::string(desc) + "<br>[" + mount + "]", kLunReasonSize - 1);
        Verdict(file, "no", reason.c_str());
        return hardFailure();
    }
    return 0;
}

// 0 unless an old system in a running cluster serves LDAP, else UPDT_CHECK_REPORTED.
int LdapCheck(const char *strings, UPDTReasonFile &file) {
    if (VELAHAIsRunning() != 1) {
        return 0;
    }
    VersionRecord sys{};
    int err = 0;
    if (GetSysVersionInfo("/", &sys, &err) != 0) {
        VLOG_ERR("Failed to get system info, errorNum = %d", err);
    } else if (sys.buildnumber > kLastLdapCheckedBuild || !ServiceIsEnabled("ldap-server")) {
        return 0;
    } else {
        Text desc;
        TextGet(strings, "ldap_with_sha_desc", desc);
        const std::string reason = std::string(desc) + "<br>";
        Verdict(file, "no", reason.c_str());
    }
    VLOG_ERR("Failed to check ldap server enable state.");
    return UPDT_CHECK_REPORTED;
}

// Appends the display name of every enabled package of `table` to `list`.
void EnabledPackages(const UPDTPackageEntry *table, vlibc::ListHolder &list) {
    for (const UPDTPackageEntry *row = table; row->id; ++row) {
        const std::string marker = std::string("/var/packages/") + row->id + "/enabled";
        if (!VLIBCFileIsRegular(marker.c_str())) {
            continue;
        }
        char item[kItemSize];
        std::snprintf(item, sizeof item, "<li style=\"list-style-position: inside;\">%s</li>",
                      row->name);
        if (VLIBCListAppend(list.addr(), item) < 0) {
            VLOG_ERR("Failed to append %s to list", item);
        }
    }
}

// The package explanation into `text` (empty when no listed package is enabled).
// False when it cannot be made.
bool PackageText(const char *strings, std::string &text) {
    text.clear();
    vlibc::ListHolder incompatible(kListSize);
    vlibc::ListHolder neverSupport(kListSize);
    if (!incompatible || !neverSupport) {
        VLOG_ERR("Failed to allocate list");
        return false;
    }
    EnabledPackages(g_updtIncompatiblePackages, incompatible);
    EnabledPackages(g_updtNeverSupportPackages, neverSupport);
    const int incompatibleCount = incompatible.get()->count;
    const int neverSupportCount = neverSupport.get()->count;
    if (incompatibleCount == 0 && neverSupportCount == 0) {
        return true;
    }
    Text incompatibleDesc;
    Text neverSupportDesc;
    TextGet(strings, "incompatible_desc", incompatibleDesc);
    TextGet(strings, "never_support_desc", neverSupportDesc);
    char incompatibleItems[kItemsSize];
    char neverSupportItems[kItemsSize];
    if (VLIBCListDump2Str(incompatible.get(), "", incompatibleItems, kItemsSize) < 0) {
        VLOG_ERR("Failed to dump incompatible list to string");
        return false;
    }
    if (VLIBCListDump2Str(neverSupport.get(), "", neverSupportItems, kItemsSize) < 0) {
        VLOG_ERR("Failed to dump never_support list to string");
        return false;
    }
    std::string joined;
    if (incompatibleCount > 0) {
        joined += std::string(incompatibleDesc) + incompatibleItems + "<br>";
    }
    if (neverSupportCount > 0) {
        joined += std::string(neverSupportDesc) + neverSupportItems + "<br>";
    }
    text = Cut(std::move(joined), kReasonSize - 1);
    return true;
}

// Packages and volume space: reported with can_continue "yes". 0 when there is nothing to
// say, else UPDT_CHECK_REPORTED.
int SoftChecks(const char *programPath, const char *strings, UPDTReasonFile &file) {
    std::string packages;
    if (!PackageText(strings, packages)) {
        VLOG_ERR("soft check failed");
        return UPDT_CHECK_REPORTED;
    }
    const int volume = CheckPackageSizeFullVolume(programPath);
    if (volume == UPDT_FULL_VOLUME_FAILED) {
        VLOG_ERR("soft check failed");
        return UPDT_CHECK_REPORTED;
    }
    Text fullVolume{};
    if (volume == UPDT_FULL_VOLUME_FOUND) {
        TextGet(strings, "full_volume_desc", fullVolume);
    }
    const std::string reason = packages + fullVolume;
    Verdict(file, "yes", reason.c_str());
    if (reason.empty()) {
        return 0;
    }
    VLOG_ERR("Inform user or block update flow");
    return UPDT_CHECK_REPORTED;
}

}  // namespace

int PreUpdateCheck() {
    // The passive node of a cluster is updated from the active one; it has nothing to say.
    if (VELAHAIsRunning() == 1 && VELAHAIsActiveNode() == 0) {
        return 0;
    }
    const char *programPath = g_runSettings.programPath;
    const vlibc::UniqueMalloc<char> copy(::strdup(programPath));
    if (!copy) {
        VLOG_ERR("Failed to strdup, err=%m");
        return UPDT_CHECK_REPORTED;
    }
    char strings[kStringsPathSize];
    const int length = std::snprintf(strings, sizeof strings, "%s/texts/%s/strings",
                                     ::dirname(copy.get()), g_runSettings.language);
    UPDTReasonFile file;
    file.Remove();

    // A path cut to fit (the program's own or the strings file's) could name some other
    // directory or file: such a patch has no strings for us.
    const bool programCut =
        g_runSettings.argv0 && std::strlen(g_runSettings.argv0) >= sizeof g_runSettings.programPath;
    if (programCut || length < 0 || length >= kStringsPathSize || !VLIBCFileIsRegular(strings)) {
        VLIBC_ERROR_SET(VLIBC_ERR_NO_SUCH_FILE);
        VLOG_ERR("Failed to get strings! %s" VLIBC_ERR_FMT, strings, VLIBC_ERR_ARGS);
        return UPDT_CHECK_REPORTED;
    }
    for (int (*check)(const char *, UPDTReasonFile &) : {VersionCheck, LunSpaceCheck, LdapCheck}) {
        if (const int result = check(strings, file); result != 0) {
            return result;
        }
    }
    return SoftChecks(programPath, strings, file);
}
