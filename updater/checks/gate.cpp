// The version gate with its log lines and the refusal's message: may this system take this patch?
#include "updater/checks/gate.h"

#include <cstdio>

#include "updater/report/report.h"
#include "updater/version_record.h"
#include "vlibc/vlibc_log.h"

namespace {

// The system is named by its product version when it has one, else by its four version numbers;
// the patch always by product version and build. A line over 255 characters is cut by snprintf.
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

// The verdict is computed once; the major-version and too-old cases return before the build-number
// log line, so that line appears only for a not-newer patch or a legal step.
int UPDTCheckUpgradePath(const VersionRecord *sys, const PatchVersionRecord *patch,
                         int networkInstall, int reinstallAllowed, int *err) {
    if (!sys || !patch || !err) {
        VLOG_ERR("bad parameters");
        return -1;
    }
    const char *sentence = nullptr;
    // The verdict sets `sentence` only for UPDT_GATE_ERR_TOO_OLD; it stays null otherwise.
    const int verdict =
        UPDTUpgradePathVerdict(*sys, *patch, networkInstall, reinstallAllowed, &sentence);
    if (verdict == UPDT_GATE_ERR_MAJOR) {
        VLOG_ERR("orgMajorVersion=%d, patch version: %d", sys->majorversion, patch->majorversion);
        *err = verdict;
        return -1;
    }
    if (verdict == UPDT_GATE_ERR_TOO_OLD) {
        VLOG_ERR("orgKOSVersion=%d", sys->versionNumber);
        // A message that cannot be stored is only logged; the refusal still returns -1 with the
        // error number.
        if (UPDTMessageSet(sentence) < 0) {
            VLOG_ERR("Failed to VLIBCFileSetKeyValue" VLIBC_ERR_FMT, VLIBC_ERR_ARGS);
        }
        *err = verdict;
        return -1;
    }
    VLOG_ERR("orgBuildNumber = %d, newBuildNumber=%d", sys->buildnumber, patch->buildnumber);
    if (verdict != 0) {
        *err = verdict;
        return -1;
    }
    // Only a legal step reaches the update log.
    LogUpgradeLine(*sys, *patch);
    return 0;
}
