// The version gate's decision alone, shared by the updater and updater-patch.
#include "updater/checks/gate.h"

namespace {

// Outside network install only this build and later are updated directly.
constexpr int32_t kFirstDirectBuild = 7321;

// The release an older system must install first, along 2.1, 4.3, 5.0, 5.2-5565, 6.0-7321.
const char *FirstStepSentence(const VersionRecord &sys) {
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

}  // namespace

int UPDTUpgradePathVerdict(const VersionRecord &sys, const PatchVersionRecord &patch,
                           int networkInstall, int reinstallAllowed, const char **sentence) {
    if (sentence) {
        *sentence = nullptr;
    }
    if (sys.majorversion <= 1 || patch.majorversion <= 1) {
        return UPDT_GATE_ERR_MAJOR;
    }
    if (!networkInstall && sys.buildnumber < kFirstDirectBuild) {
        if (sentence) {
            *sentence = FirstStepSentence(sys);
        }
        return UPDT_GATE_ERR_TOO_OLD;
    }
    const bool strictlyNewer = !networkInstall && !reinstallAllowed;
    const bool ok =
        strictlyNewer ? patch.buildnumber > sys.buildnumber : patch.buildnumber >= sys.buildnumber;
    return ok ? 0 : UPDT_GATE_ERR_NOT_NEWER;
}
