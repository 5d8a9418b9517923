/*
 * Decides whether the installed system may take the patch. Both major versions must be above 1,
 * and a system below build 7321 must first install an intermediate release unless it installs over
 * the network. The patch's build must be newer, or at least equal when installing over the network
 * or with reinstall allowed. On refusal *err gets one of three gate codes and -1 is returned; on
 * success the upgrade line goes to the update log.
 */
#include "updater/updater_gate.h"

#include <cstdio>

#include "updater/updater_report.h"
#include "vlibc/vlibc_log.h"

namespace {

// Outside network install only this build and later are updated directly.
constexpr int32_t kFirstDirectBuild = 7321;

// The release an older system must install first, along 2.1, 4.3, 5.0, 5.2-5565, 6.0-7321.
const char *FirstStepSentence(const VersionRecord &sys) {
    // versionNumber is major*100 + minor, so 2.0 is 200, 4.2 is 402 and 4.99 is 499. Example: 5.2
    // build 5565 falls through the first three tests and, being above 5564, is sent to 6.0-7321.
    if (sys.versionNumber <= 200) {
        return "Please upgrade to KOS 2.1 first.";
    }
    if (sys.versionNumber <= 402) {
        return "Please upgrade to KOS 4.3 first.";
    }
    if (sys.versionNumber <= 499) {
        return "Please upgrade to KOS 5.0 first.";
    }
    if (sys.buildnumber > 5564) {
        return "Please upgrade to KOS 6.0-7321 first.";
    }
    return "Please upgrade to KOS 5.2-5565 first.";
}

void LogUpgradeLine(const VersionRecord &sys, const PatchVersionRecord &patch) {
    char line[256];
    if (sys.productversion[0] != '\0') {
        std::snprintf(line, sizeof line, "Upgrade from version %s.%d to version %s.%d",
                      sys.productversion, sys.buildnumber, patch.productversion, patch.buildnumber);
    } else {
        std::snprintf(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %s.%d",
                      sys.majorversion, sys.minorversion, sys.buildphase, sys.buildnumber,
                      patch.productversion, patch.buildnumber);
    }
    UPDTUpdateLogAppend(line);
}

}  // namespace

int UPDTCheckUpgradePath(const VersionRecord *sys, const PatchVersionRecord *patch,
                         int networkInstall, int reinstallAllowed, int *err) {
    if (!sys || !patch || !err) {
        VLOG_ERR("bad parameters");
        return -1;
    }
    if (sys->majorversion <= 1 || patch->majorversion <= 1) {
        VLOG_ERR("orgMajorVersion=%d, patch version: %d", sys->majorversion, patch->majorversion);
        *err = UPDT_GATE_ERR_MAJOR;
        return -1;
    }
    if (!networkInstall && sys->buildnumber < kFirstDirectBuild) {
        VLOG_ERR("orgKOSVersion=%d", sys->versionNumber);
        // A message that cannot be written is only logged; the refusal stands.
        if (UPDTMessageSet(FirstStepSentence(*sys)) < 0) {
            VLOG_ERR("Failed to VLIBCFileSetKeyValue" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        }
        *err = UPDT_GATE_ERR_TOO_OLD;
        return -1;
    }
    const bool strictlyNewer = !networkInstall && !reinstallAllowed;
    VLOG_ERR("orgBuildNumber = %d, newBuildNumber=%d", sys->buildnumber, patch->buildnumber);
    const bool ok = strictlyNewer ? patch->buildnumber > sys->buildnumber
                                  : patch->buildnumber >= sys->buildnumber;
    if (!ok) {
        *err = UPDT_GATE_ERR_NOT_NEWER;
        return -1;
    }
    LogUpgradeLine(*sys, *patch);
    return 0;
}
